import { describe, expect, it } from 'vitest';
import { englishLines } from '../scripts/drawnText';

describe('English lines in a drawn text', () => {
  it.each([
    ['an English sentence', 'Faster uploads of large folders.', ['Faster uploads of large folders.']],
    ['a Vietnamese sentence', 'Tải lên nhanh hơn các thư mục lớn.', []],
    ['a Vietnamese sentence without many marks', 'Sao lưu theo lịch', []],
    ['names, paths and sizes', 'photos/2024/trip.mov\nbeach.png 1.8 MB\nerp-db01 erp-app01', []],
    ['a short English label', 'S3 config', []],
    ['a list of names', 'SFTP, SMB, WebDAV, FTPS\nOneDrive, SharePoint, Google Drive', []],
    ['mixed lines', 'Phiên bản 1.5.0\nFixes the tray icon on dark panels.', ['Fixes the tray icon on dark panels.']],
  ])('finds them in %s', (_, drawn, lines) => {
    expect(englishLines(drawn)).toEqual(lines);
  });

  it('leaves the texts it is told to keep', () => {
    expect(englishLines('Copied 3 files to the bucket.', ['Copied 3 files'])).toEqual([]);
  });
});
