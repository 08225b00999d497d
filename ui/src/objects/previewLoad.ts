/** Loading what the preview dialog shows for one object: its kind, and a media link or its text. */
import { objectApi } from '../ipc/api';
import type { ObjectContent } from '../ipc/records';
import { t } from '../i18n/translate';
import { getObjectKind, getObjectName, type ObjectKind } from '../common/objectKinds';

export const PREVIEW_LOAD_TIMEOUT_MS = 120_000;
export const MEDIA_LINK_SECONDS = 3600;
const MIB = 1_048_576;

export interface PreviewTarget {
  bucket: string;
  region: string | null;
  key: string;
  /** The size from the listing, when known. */
  size: number | null;
}

export type PreviewContent =
  | { kind: Exclude<ObjectKind, 'text' | 'binary'>; contentType: string | null; url: string }
  | { kind: 'text'; contentType: string | null; text: ObjectContent };

/** Thrown with the text the dialog shows. */
export class PreviewError extends Error {}

/** The kind from the metadata's content type, else from the name; a failed metadata call is only logged. */
export async function previewKind(target: PreviewTarget): Promise<{ kind: ObjectKind; contentType: string | null; size: number | null }> {
  const name = getObjectName(target.key);
  try {
    const metadata = await objectApi.getObjectMetadata(target.bucket, target.region, target.key);
    return { kind: getObjectKind(name, metadata.content_type), contentType: metadata.content_type, size: metadata.size };
  } catch (error) {
    console.warn('Failed to load object metadata, falling back to filename-based detection:', error);
    return { kind: getObjectKind(name), contentType: null, size: target.size };
  }
}

export async function loadPreview(target: PreviewTarget, limitMb: number): Promise<PreviewContent> {
  const { kind, contentType, size } = await previewKind(target);
  const limit = limitMb * MIB;
  if (kind === 'binary') throw new PreviewError(t('This object is not previewable in the app. Please download it to inspect locally.'));
  if (kind === 'text') {
    if (size !== null && size !== 0 && size > limit)
      throw new PreviewError(
        t('File is too large to preview ({size} MB). Increase the {limit} MB text preview limit in Settings or download it.', {
          size: (size / MIB).toFixed(2),
          limit: limitMb,
        }),
      );
    const text = await objectApi.getObjectContent(target.bucket, target.region, target.key, limit);
    return { kind, contentType, text };
  }
  const url = await objectApi.getPresignedUrl(target.bucket, target.region, target.key, MEDIA_LINK_SECONDS);
  return { kind, contentType, url };
}
