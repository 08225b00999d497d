import { create } from 'zustand';
import { shortId } from '../ipc/monitor';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface ToastAction {
  label: string;
  onClick(): void;
}

export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  details?: string;
  action?: ToastAction;
  autoHide: boolean;
  duration: number;
}

interface ToastState {
  toasts: Toast[];
  addToast(toast: Omit<Toast, 'id' | 'autoHide' | 'duration'> & Partial<Pick<Toast, 'autoHide' | 'duration'>>): string;
  removeToast(id: string): void;
  clearToasts(): void;
}

export const useToastStore = create<ToastState>()((set) => ({
  toasts: [],
  addToast: (toast) => {
    const id = shortId();
    set((s) => ({
      toasts: [...s.toasts, { autoHide: toast.type !== 'error', duration: 5000, ...toast, id }],
    }));
    return id;
  },
  removeToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
  clearToasts: () => set({ toasts: [] }),
}));

function adder(type: ToastType) {
  return (message: string, details?: string, action?: ToastAction) =>
    useToastStore.getState().addToast({
      type,
      message,
      ...(details !== undefined ? { details } : {}),
      ...(action ? { action } : {}),
    });
}

/** Success, warning and information close after 5 seconds; errors stay until closed. */
export const toast = {
  success: adder('success'),
  warning: adder('warning'),
  info: adder('info'),
  error: adder('error'),
};
