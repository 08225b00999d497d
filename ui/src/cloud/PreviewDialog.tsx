/** A cloud file shown in the window from the back end's private preview copy. */
import DownloadIcon from '@mui/icons-material/Download';
import OpenInNewIcon from '@mui/icons-material/OpenInNew';
import { Alert, Box, Button, Typography } from '@mui/material';
import { BusyLine } from '../common/BusyLine';
import { useEffect, useState } from 'react';
import { fileApi } from '../common/cloudAccount/cloudApi';
import { formatSize } from '../common/format';
import { getObjectKind } from '../common/objectKinds';
import { BaseDialog } from '../common/dialogs';
import { errorText } from '../ipc/host';
import type { CloudPreview } from '../ipc/records';
import { useT } from '../i18n/translate';
import { baseName } from './rules';

export const TEXT_PREVIEW_LIMIT = 5_242_880;

interface Props {
  project: string;
  bucket: string;
  objectKey: string;
  onClose(): void;
  onOpenWithApp(): void;
  onDownload(): void;
}

type Shown =
  | { state: 'opening' }
  | { state: 'failed'; message: string }
  | { state: 'ready'; file: CloudPreview; text?: string; media?: string };

async function fetched(url: string): Promise<Response> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
  return response;
}

export function PreviewDialog({ project, bucket, objectKey, onClose, onOpenWithApp, onDownload }: Props) {
  const t = useT();
  const [shown, setShown] = useState<Shown>({ state: 'opening' });
  const name = baseName(objectKey);

  useEffect(() => {
    let closed = false;
    let opened: string | null = null;
    let media: string | null = null;
    const close = (id: string) => void fileApi.closePreview(id).catch((failure: unknown) => console.warn('Preview close failed:', failure));
    (async () => {
      const file = await fileApi.openPreview(project, bucket, objectKey);
      if (closed) {
        close(file.id);
        return;
      }
      opened = file.id;
      const kind = getObjectKind(name, file.contentType);
      if (kind === 'text' && file.size <= TEXT_PREVIEW_LIMIT) {
        const text = await (await fetched(file.url)).text();
        if (!closed) setShown({ state: 'ready', file, text });
      } else if (kind === 'audio' || kind === 'video') {
        // The web view's media engine plays nothing from a custom scheme: the player gets the
        // bytes read through it as a blob address.
        const address = URL.createObjectURL(await (await fetched(file.url)).blob());
        if (closed) URL.revokeObjectURL(address);
        else {
          media = address;
          setShown({ state: 'ready', file, media });
        }
      } else setShown({ state: 'ready', file });
    })().catch((failure: unknown) => {
      if (!closed) setShown({ state: 'failed', message: errorText(failure) });
    });
    return () => {
      closed = true;
      if (opened) close(opened);
      if (media) URL.revokeObjectURL(media);
    };
  }, [project, bucket, objectKey, name]);

  let body;
  if (shown.state === 'opening')
    body = <BusyLine text={t('Opening the file…')} sx={{ p: 3 }} />;
  else if (shown.state === 'failed') body = <Alert severity="warning">{shown.message}</Alert>;
  else {
    const { file } = shown;
    const kind = getObjectKind(name, file.contentType);
    const frame = { maxWidth: '100%', maxHeight: '70vh', display: 'block', mx: 'auto' };
    if (kind === 'image') body = <Box component="img" src={file.url} alt={name} sx={frame} />;
    else if (kind === 'video') body = <Box component="video" src={shown.media} controls autoPlay sx={frame} />;
    else if (kind === 'audio') body = <Box component="audio" src={shown.media} controls autoPlay sx={{ width: '100%' }} />;
    else if (kind === 'pdf') body = (
        // Outside content: kept from navigating the window; the PDF viewer needs its scripts.
        <Box component="iframe" title={name} src={file.url} sandbox="allow-scripts allow-same-origin" sx={{ width: '100%', height: '70vh', border: 0 }} />
      );
    else if (kind === 'text' && shown.text !== undefined)
      body = (
        <Box component="pre" sx={{ m: 0, p: 1.5, maxHeight: '70vh', overflow: 'auto', fontFamily: 'monospace', fontSize: 13, whiteSpace: 'pre-wrap' }}>
          {shown.text}
        </Box>
      );
    else if (kind === 'text')
      body = <Alert severity="info">{t('This text file is too large to preview ({size}). Download it instead.', { size: formatSize(file.size) })}</Alert>;
    else
      body = (
        <Alert
          severity="info"
          action={
            <Button color="inherit" size="small" onClick={onOpenWithApp}>
              {t('Open with app')}
            </Button>
          }
        >
          {t('This kind of file opens in another program.')}
        </Alert>
      );
  }

  const file = shown.state === 'ready' ? shown.file : null;
  return (
    <BaseDialog
      open
      onClose={onClose}
      maxWidth="lg"
      title={
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, flexWrap: 'wrap' }}>
          <span>{name}</span>
          {file ? (
            <Typography variant="body2" color="text.secondary" component="span">
              {[formatSize(file.size), file.contentType].filter(Boolean).join(' · ')}
            </Typography>
          ) : null}
          <Box sx={{ flex: 1 }} />
          <Button size="small" startIcon={<OpenInNewIcon fontSize="small" />} onClick={onOpenWithApp}>
            {t('Open with app')}
          </Button>
          <Button size="small" startIcon={<DownloadIcon fontSize="small" />} onClick={onDownload}>
            {t('Download')}
          </Button>
        </Box>
      }
    >
      {body}
    </BaseDialog>
  );
}
