import ChevronLeftIcon from '@mui/icons-material/ChevronLeft';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import CloseIcon from '@mui/icons-material/Close';
import { Alert, Box, Button, Chip, CircularProgress, Dialog, DialogContent, DialogTitle, IconButton, Stack, Typography, useTheme } from '@mui/material';
import { useCallback, useEffect, useEffectEvent, useRef, useState, type KeyboardEvent } from 'react';
import { objectApi } from '../ipc/api';
import { copyToClipboard } from '../ipc/client';
import { errorText } from '../ipc/host';
import { useT } from '../i18n/translate';
import { DiscardChangesDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { useSettingsStore } from '../common/stores/settings';
import { CodeEditor } from '../common/editor/CodeEditor';
import { ImageViewer } from './ImageViewer';
import { getEditorLanguage, getObjectExtension, getObjectKind, getObjectName, type ObjectKind } from '../common/objectKinds';
import { loadPreview, PREVIEW_LOAD_TIMEOUT_MS, type PreviewTarget } from './previewLoad';
import type { PreviewNavigation } from './previewTypes';
import { BusyLine } from '../common/BusyLine';
import type { ObjectDialogProps } from '../common/dialogProps';

export const PDF_LOADING_MS = 5000;
const PDF_VIEW = '#toolbar=0&navpanes=0&view=FitH';

export interface ObjectPreviewDialogProps extends ObjectDialogProps {
  /** The size from the listing; null when unknown. */
  size: number | null;
  /** Open text objects ready to edit. */
  startInEdit?: boolean;
  navigation?: PreviewNavigation;
  /** Whether the file is in the page's selection; with `onToggleSelected` a toggle is shown. */
  selected?: boolean;
  onToggleSelected?: () => void;
  /** After a successful save (the page refreshes its folder). */
  onSaved?: () => void;
}

interface TextVersion {
  etag: string | null;
  profileId: string;
}

type Discard = null | 'close' | 'cancel';

/** Keys that belong to a text field, a player, an embedded document or the editor stay there. */
function ownsKeys(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element?.closest) return false;
  return Boolean(element.closest('input, textarea, select, [contenteditable="true"], audio, video, iframe, [data-testid="code-editor"]'));
}

/** Preview of one object: text in the code editor (editable, saved only over the version read), media in the web view's players. */
export function ObjectPreviewDialog(props: ObjectPreviewDialogProps) {
  const { open, onClose, bucket, region, objectKey: key, size, startInEdit = false, navigation, selected, onToggleSelected, onSaved } = props;
  const t = useT();
  const theme = useTheme();
  const limitMb = useSettingsStore((s) => s.maxTextPreviewSizeMb);
  const name = getObjectName(key);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [kind, setKind] = useState<ObjectKind>(() => getObjectKind(name));
  const [contentType, setContentType] = useState<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [loadedText, setLoadedText] = useState<string | null>(null);
  const [editedText, setEditedText] = useState('');
  const [editing, setEditing] = useState(startInEdit);
  const [saving, setSaving] = useState(false);
  const [version, setVersion] = useState<TextVersion | null>(null);
  const [retry, setRetry] = useState(0);
  const [pdfLoading, setPdfLoading] = useState(false);
  const [discard, setDiscard] = useState<Discard>(null);
  const loads = useLatestRequest();
  const content = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const load = loads.next();
    const current = () => loads.isLatest(load);
    setLoading(true);
    setError(null);
    setKind(getObjectKind(name));
    setContentType(null);
    setUrl(null);
    setLoadedText(null);
    setEditedText('');
    setEditing(startInEdit);
    setSaving(false);
    setVersion(null);
    setPdfLoading(false);
    setDiscard(null);
    const timer = window.setTimeout(() => {
      if (!current()) return;
      console.error('Content loading timed out');
      loads.stale();
      setLoading(false);
      setError(t('Loading timed out. Please try again.'));
    }, PREVIEW_LOAD_TIMEOUT_MS);
    const target: PreviewTarget = { bucket, region, key, size };
    loadPreview(target, limitMb)
      .then((loaded) => {
        if (!current()) return;
        setKind(loaded.kind);
        setContentType(loaded.contentType);
        if (loaded.kind === 'text') {
          setLoadedText(loaded.text.content);
          setEditedText(loaded.text.content);
          setVersion({ etag: loaded.text.e_tag, profileId: loaded.text.profile_id });
        } else {
          setUrl(loaded.url);
          if (loaded.kind === 'pdf') setPdfLoading(true);
        }
      })
      .catch((failure: unknown) => {
        if (!current()) return;
        console.error('Failed to load object content:', failure);
        setError(errorText(failure));
      })
      .finally(() => {
        window.clearTimeout(timer);
        if (current()) setLoading(false);
      });
    return () => {
      window.clearTimeout(timer);
      loads.stale();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, key, size, startInEdit, limitMb, retry]);

  useEffect(() => {
    if (!pdfLoading) return;
    const timer = window.setTimeout(() => setPdfLoading(false), PDF_LOADING_MS);
    return () => window.clearTimeout(timer);
  }, [pdfLoading]);

  // In view mode the content takes the focus, so the arrow keys step through the folder at once.
  useEffect(() => {
    if (open && !editing && !loading) content.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, loading]);

  const unsaved = editing && loadedText !== null && editedText !== loadedText;
  const canSave = editing && unsaved && Boolean(version?.etag) && !saving;
  const navigationLocked = editing || saving || Boolean(navigation?.busy);

  const requestClose = () => {
    if (saving) return;
    if (unsaved) setDiscard('close');
    else onClose();
  };

  const cancelEditing = () => {
    if (unsaved) setDiscard('cancel');
    else {
      setEditing(false);
      setEditedText(loadedText ?? '');
    }
  };

  const confirmDiscard = () => {
    const from = discard;
    setDiscard(null);
    if (from === 'close') onClose();
    else {
      setEditing(false);
      setEditedText(loadedText ?? '');
    }
  };

  const save = async () => {
    if (!canSave || !version?.etag) return;
    const text = editedText;
    setSaving(true);
    setError(null);
    try {
      const etag = await objectApi.putObjectContent(bucket, region, key, text, version.etag, version.profileId);
      setVersion({ etag, profileId: version.profileId });
      setLoadedText(text);
      // Saved is done: back to reading, as in a desktop editor's preview.
      setEditing(false);
      toast.success(t('File Saved'), t('{name} saved successfully', { name }));
      onSaved?.();
    } catch (failure) {
      // The edits stay in the editor so that they can be copied before reopening the object.
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  // Ctrl+S (Cmd+S) saves while editing, as in any desktop editor; the web view's own save is never wanted here.
  const saveFromKey = useEffectEvent(() => void save());
  useEffect(() => {
    if (!open || !editing) return;
    const onSaveKey = (event: globalThis.KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey || event.key.toLowerCase() !== 's') return;
      event.preventDefault();
      saveFromKey();
    };
    window.addEventListener('keydown', onSaveKey, true);
    return () => window.removeEventListener('keydown', onSaveKey, true);
  }, [open, editing]);

  const copy = async () => {
    try {
      await copyToClipboard(editing ? editedText : (loadedText ?? ''));
      toast.info(t('Copied'), t('Content copied to clipboard'));
    } catch (failure) {
      setError(errorText(failure) || t('Failed to copy content'));
    }
  };

  const onKeyDown = useCallback(
    (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.repeat || ownsKeys(event.target)) return;
      if (event.key === ' ') {
        if (!onToggleSelected || (event.target as HTMLElement).closest?.('button')) return;
        event.preventDefault();
        onToggleSelected();
      } else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
        if (navigationLocked || !navigation) return;
        event.preventDefault();
        (event.key === 'ArrowLeft' ? navigation.previous : navigation.next)?.();
      }
    },
    [navigation, navigationLocked, onToggleSelected],
  );

  if (!open) return null;

  if (kind === 'image')
    return (
      <ImageViewer
        name={name}
        url={url}
        error={error}
        onClose={onClose}
        onRetry={() => setRetry((r) => r + 1)}
        navigation={navigation}
        selected={selected}
        onToggleSelected={onToggleSelected}
      />
    );

  const extension = getObjectExtension(name);
  const showNavigation = Boolean(navigation && (navigation.total > 1 || navigation.next));
  const showViewer = !error || loadedText !== null;

  return (
    <>
      <Dialog open onClose={requestClose} fullWidth maxWidth="lg" slotProps={{ paper: { sx: { height: '90vh' } } }}>
        <DialogTitle sx={{ display: 'flex', alignItems: 'center', gap: 1, py: 1.5 }}>
          <Typography component="span" sx={{ fontWeight: 700, fontSize: '1rem', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {name}
          </Typography>
          {extension ? <Chip size="small" label={extension.toUpperCase()} /> : null}
          <Box sx={{ flex: 1 }} />
          {kind === 'text' && loadedText !== null ? (
            <>
              <Button size="small" onClick={() => void copy()}>
                {t('Copy')}
              </Button>
              {editing ? (
                <>
                  <Button size="small" onClick={cancelEditing} disabled={saving}>
                    {t('Cancel')}
                  </Button>
                  <Button
                    size="small"
                    variant="contained"
                    onClick={() => void save()}
                    disabled={!canSave}
                    startIcon={saving ? <CircularProgress size={14} color="inherit" /> : null}
                  >
                    {saving ? t('Saving...') : t('Save Changes')}
                  </Button>
                </>
              ) : (
                <Button size="small" variant="contained" onClick={() => setEditing(true)}>
                  {t('Edit File')}
                </Button>
              )}
            </>
          ) : null}
          <IconButton aria-label="close" size="small" onClick={requestClose} disabled={saving}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </DialogTitle>
        {onToggleSelected || showNavigation ? (
          <Stack role="group" aria-label={t('Preview controls')} direction="row" spacing={1} sx={{ alignItems: 'center', px: 3, pb: 1, flexWrap: 'wrap' }}>
            {onToggleSelected ? (
              <Button size="small" variant={selected ? 'contained' : 'outlined'} onClick={onToggleSelected}>
                {selected ? t('Selected') : t('Select')}
              </Button>
            ) : null}
            {navigation && showNavigation ? (
              <>
                <Button size="small" startIcon={<ChevronLeftIcon />} disabled={navigationLocked || !navigation.previous} onClick={navigation.previous}>
                  {t('Previous')}
                </Button>
                <Typography variant="body2">{`${navigation.index + 1} / ${navigation.total}`}</Typography>
                <Button size="small" endIcon={<ChevronRightIcon />} disabled={navigationLocked || !navigation.next} onClick={navigation.next}>
                  {t('Next')}
                </Button>
                {editing ? <Typography variant="caption">{t('Finish editing before navigating.')}</Typography> : null}
                {navigation.busy ? <Typography variant="caption">{t('Looking for the next previewable file...')}</Typography> : null}
                {navigation.error ? (
                  <Typography variant="caption" color="error">
                    {navigation.error}
                  </Typography>
                ) : null}
              </>
            ) : null}
          </Stack>
        ) : null}
        <DialogContent dividers ref={content} tabIndex={-1} onKeyDown={onKeyDown} sx={{ display: 'flex', flexDirection: 'column', gap: 1, outline: 'none', p: 0 }}>
          {loading ? (
            <BusyLine text={t('Fetching content...')} sx={{ p: 2 }} />
          ) : null}
          {error ? (
            <Alert severity="error" variant="filled" sx={{ m: 2, mb: 0, whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>
              {error}
            </Alert>
          ) : null}
          {kind === 'text' && loadedText !== null && !version?.etag ? (
            <Alert severity="warning" sx={{ mx: 2 }}>
              {t('This provider did not return an ETag. Download or copy the text to edit it safely.')}
            </Alert>
          ) : null}
          {!loading && showViewer ? (
            <PreviewBody
              kind={kind}
              url={url}
              name={name}
              text={editedText}
              textLoaded={loadedText !== null}
              language={getEditorLanguage(name, contentType)}
              readOnly={!editing || saving}
              dark={theme.palette.mode === 'dark'}
              onTextChange={setEditedText}
              pdfLoading={pdfLoading}
              onPdfLoaded={() => setPdfLoading(false)}
            />
          ) : null}
        </DialogContent>
      </Dialog>
      <DiscardChangesDialog open={discard !== null} onDiscard={confirmDiscard} onKeep={() => setDiscard(null)} />
    </>
  );
}

interface PreviewBodyProps {
  kind: ObjectKind;
  url: string | null;
  name: string;
  text: string;
  textLoaded: boolean;
  language: string;
  readOnly: boolean;
  dark: boolean;
  onTextChange(text: string): void;
  pdfLoading: boolean;
  onPdfLoaded(): void;
}

function PreviewBody(props: PreviewBodyProps) {
  const t = useT();
  const { kind, url } = props;
  if (kind === 'text' && props.textLoaded)
    return (
      <Box sx={{ flex: 1, minHeight: 0 }}>
        <CodeEditor value={props.text} language={props.language} readOnly={props.readOnly} dark={props.dark} onChange={props.onTextChange} label={props.name} />
      </Box>
    );
  if (kind === 'video' && url)
    return (
      <Box sx={{ flex: 1, minHeight: 0, display: 'grid', placeItems: 'center', bgcolor: 'black' }}>
        <video src={url} controls style={{ maxWidth: '100%', maxHeight: '100%' }}>
          {t('Your browser does not support the video tag.')}
        </video>
      </Box>
    );
  if (kind === 'audio' && url)
    return (
      <Box sx={{ flex: 1, display: 'grid', placeItems: 'center', p: 4 }}>
        <audio src={url} controls style={{ width: '100%' }}>
          {t('Your browser does not support the audio tag.')}
        </audio>
      </Box>
    );
  if (kind === 'pdf' && url)
    return (
      <Box sx={{ flex: 1, minHeight: 0, position: 'relative' }}>
        {props.pdfLoading ? (
          <Box sx={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center', pointerEvents: 'none' }}>
            <BusyLine text={t('Loading PDF...')} />
          </Box>
        ) : null}
        {/* The storage server answers this frame, not always with a PDF: the web view's PDF viewer needs scripts and its own origin (the server's, never the page's), but nothing in the frame may move the window, open another or send forms. */}
        <iframe title={props.name} src={url + PDF_VIEW} sandbox="allow-scripts allow-same-origin" onLoad={props.onPdfLoaded} style={{ border: 0, width: '100%', height: '100%' }} />
      </Box>
    );
  if (kind === 'text') return null;
  return <Typography sx={{ p: 2 }}>{t('Preview not available for this file type')}</Typography>;
}
