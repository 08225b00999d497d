import { Box, CircularProgress } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../ipc/host';
import { useT } from '../../i18n/translate';
import { loadCodeEditor } from './loadEditor';

type Monaco = Awaited<ReturnType<typeof loadCodeEditor>>['monaco'];
type Editor = ReturnType<Monaco['editor']['create']>;

export interface CodeEditorProps {
  value: string;
  language: string;
  readOnly: boolean;
  dark: boolean;
  onChange(value: string): void;
  /** Accessible name of the text area. */
  label: string;
}

/** The code editor over one text; the text shown follows `value` unless the user is typing it. */
export function CodeEditor({ value, language, readOnly, dark, onChange, label }: CodeEditorProps) {
  const t = useT();
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Editor | null>(null);
  const monacoRef = useRef<Monaco | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const [failure, setFailure] = useState<string | null>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let disposed = false;
    loadCodeEditor().then(
      ({ monaco }) => {
        if (disposed || !host.current) return;
        monacoRef.current = monaco;
        const model = monaco.editor.createModel(value, language);
        const created = monaco.editor.create(host.current, {
          model,
          readOnly,
          minimap: { enabled: true },
          scrollBeyondLastLine: false,
          fontSize: 14,
          wordWrap: 'on',
          automaticLayout: true,
          fontFamily: "'JetBrains Mono', 'Fira Code', monospace",
          padding: { top: 16, bottom: 16 },
          theme: dark ? 'vs-dark' : 'vs',
          ariaLabel: label,
          // The hidden text area, as in WebKitGTK (which has no EditContext): one input path everywhere.
          editContext: false,
        });
        created.onDidChangeModelContent(() => changed.current(created.getValue()));
        editor.current = created;
        setReady(true);
      },
      (error: unknown) => {
        if (!disposed) setFailure(errorText(error));
      },
    );
    return () => {
      disposed = true;
      const created = editor.current;
      editor.current = null;
      created?.getModel()?.dispose();
      created?.dispose();
    };
    // The editor is made once; the effects below follow the props.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const current = editor.current;
    if (current && current.getValue() !== value) current.setValue(value);
  }, [value, ready]);

  useEffect(() => {
    editor.current?.updateOptions({ readOnly });
  }, [readOnly, ready]);

  useEffect(() => {
    const model = editor.current?.getModel();
    if (model && monacoRef.current) monacoRef.current.editor.setModelLanguage(model, language);
  }, [language, ready]);

  useEffect(() => {
    monacoRef.current?.editor.setTheme(dark ? 'vs-dark' : 'vs');
  }, [dark, ready]);

  return (
    <Box sx={{ position: 'relative', height: '100%', minHeight: 320 }} data-testid="code-editor">
      <Box ref={host} sx={{ position: 'absolute', inset: 0 }} />
      {!ready && !failure ? (
        <Box sx={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center' }}>
          <CircularProgress size={24} aria-label={t('Fetching content...')} />
        </Box>
      ) : null}
      {failure ? (
        <Box role="alert" sx={{ p: 2, color: 'error.main' }}>
          {failure}
        </Box>
      ) : null}
    </Box>
  );
}
