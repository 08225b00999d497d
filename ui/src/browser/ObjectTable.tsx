/** The virtual table of one folder: only the visible rows are drawn. */
import ArchiveIcon from '@mui/icons-material/Archive';
import AudioFileIcon from '@mui/icons-material/AudioFile';
import CodeIcon from '@mui/icons-material/Code';
import DataObjectIcon from '@mui/icons-material/DataObject';
import DescriptionIcon from '@mui/icons-material/Description';
import FolderIcon from '@mui/icons-material/Folder';
import FolderOpenIcon from '@mui/icons-material/FolderOpen';
import ImageIcon from '@mui/icons-material/Image';
import InsertDriveFileIcon from '@mui/icons-material/InsertDriveFile';
import MoreVertIcon from '@mui/icons-material/MoreVert';
import PictureAsPdfIcon from '@mui/icons-material/PictureAsPdf';
import VideoFileIcon from '@mui/icons-material/VideoFile';
import {
  Box,
  Checkbox,
  IconButton,
  Link,
  Paper,
  Table,
  TableBody,
  TableCell,
  TableContainer,
  TableHead,
  TableRow,
  Typography,
} from '@mui/material';
import { forwardRef, memo, type MouseEvent, type ReactNode, type Ref } from 'react';
import { TableVirtuoso, type TableComponents, type TableVirtuosoHandle } from 'react-virtuoso';
import { useLanguage, useT } from '../i18n/translate';
import { localeTag } from '../i18n/language';
import type { SortField } from '../ipc/records';
import { formatSize } from '../common/format';
import { formatDate } from '../common/formatDate';
import { extensionOf, rowIcon, type Row, type RowIcon, type Sort } from './rows';
import { DROP_FOLDER_ATTRIBUTE } from '../common/dropUpload';
import { SelectAllCheckbox } from '../common/HeadedTable';

// The small table's check-box padding leaves 24 px, less than the box: it would slide under "Name".
const CHECK_CELL = { width: 52, textAlign: 'center' } as const;

const ROW_HEIGHT = 40;

const ICONS: Record<RowIcon, ReactNode> = {
  folder: <FolderIcon fontSize="small" sx={{ color: 'warning.main' }} />,
  image: <ImageIcon fontSize="small" color="success" />,
  video: <VideoFileIcon fontSize="small" color="secondary" />,
  audio: <AudioFileIcon fontSize="small" color="secondary" />,
  pdf: <PictureAsPdfIcon fontSize="small" color="error" />,
  json: <DataObjectIcon fontSize="small" color="info" />,
  code: <CodeIcon fontSize="small" color="info" />,
  text: <DescriptionIcon fontSize="small" color="action" />,
  archive: <ArchiveIcon fontSize="small" color="action" />,
  other: <InsertDriveFileIcon fontSize="small" color="action" />,
};

/** The row actions; kept the same object across selection changes so rows draw again only when they change. */
export interface TableHandlers {
  toggle(key: string): void;
  open(row: Row): void;
  activate(row: Row): void;
  menu(row: Row, anchor: { x: number; y: number } | HTMLElement): void;
  /** Extra buttons of a file row (preview, edit). */
  fileActions?(row: Row): ReactNode;
}

function isControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('button, input, label, a') !== null;
}

interface RowCellsProps {
  row: Row;
  index: number;
  selected: boolean;
  handlers: TableHandlers;
}

const RowCells = memo(
  function RowCells({ row, index, selected, handlers }: RowCellsProps) {
    const t = useT();
    const language = useLanguage();
    const extension = row.isFolder ? '' : extensionOf(row.name);
    return (
      <>
        <TableCell sx={{ width: 56, color: 'text.secondary' }}>{index + 1}</TableCell>
        <TableCell padding="none" sx={CHECK_CELL}>
          <Checkbox
            size="small"
            checked={selected}
            onChange={() => handlers.toggle(row.key)}
            slotProps={{ input: { 'aria-label': t('Select {name}', { name: row.key }) } }}
          />
        </TableCell>
        <TableCell sx={{ maxWidth: 0, width: '100%' }}>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minWidth: 0 }}>
            {ICONS[rowIcon(row)]}
            {row.isFolder ? (
              <Link
                component="button"
                underline="hover"
                color="inherit"
                onClick={() => handlers.open(row)}
                sx={{ fontWeight: 600, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
              >
                {row.name}/
              </Link>
            ) : (
              <Typography noWrap variant="body2" title={row.key}>
                {row.name}
              </Typography>
            )}
            {extension ? (
              <Typography variant="caption" color="text.secondary" sx={{ flex: 'none' }}>
                {extension.toUpperCase()}
              </Typography>
            ) : null}
          </Box>
        </TableCell>
        <TableCell sx={{ width: 110, whiteSpace: 'nowrap' }}>{row.isFolder ? '—' : formatSize(row.size)}</TableCell>
        <TableCell sx={{ width: 190, whiteSpace: 'nowrap' }}>{formatDate(row.modifiedTimestamp, language)}</TableCell>
        <TableCell sx={{ width: 130, whiteSpace: 'nowrap' }} align="right">
          {row.isFolder ? (
            <IconButton size="small" aria-label={t('Open {name}', { name: row.name })} onClick={() => handlers.open(row)}>
              <FolderOpenIcon fontSize="small" />
            </IconButton>
          ) : (
            handlers.fileActions?.(row)
          )}
          <IconButton
            size="small"
            aria-label={t('More actions for {name}', { name: row.name })}
            onClick={(event) => handlers.menu(row, event.currentTarget)}
          >
            <MoreVertIcon fontSize="small" />
          </IconButton>
        </TableCell>
      </>
    );
  },
  (a, b) =>
    a.selected === b.selected &&
    a.index === b.index &&
    a.handlers === b.handlers &&
    a.row.key === b.row.key &&
    a.row.size === b.row.size &&
    a.row.modifiedTimestamp === b.row.modifiedTimestamp,
);

type Context = { handlers: TableHandlers; selected: ReadonlySet<string> };

const components: TableComponents<Row, Context> = {
  Scroller: forwardRef<HTMLDivElement>(function Scroller(props, ref) {
    return <TableContainer component={Paper} variant="outlined" {...props} ref={ref} />;
  }),
  Table: (props) => <Table {...props} size="small" stickyHeader sx={{ tableLayout: 'fixed', borderCollapse: 'separate' }} />,
  TableHead: forwardRef<HTMLTableSectionElement>(function Head(props, ref) {
    return <TableHead {...props} ref={ref} />;
  }),
  TableRow: ({ item, context, ...props }) => {
    const handlers = context?.handlers;
    const selected = context?.selected.has(item.key) ?? false;
    const onDoubleClick = (event: MouseEvent) => {
      if (!handlers || isControl(event.target)) return;
      handlers.activate(item);
    };
    const onContextMenu = (event: MouseEvent) => {
      if (!handlers) return;
      event.preventDefault();
      handlers.menu(item, { x: event.clientX, y: event.clientY });
    };
    return (
      <TableRow
        {...props}
        hover
        selected={selected}
        onDoubleClick={onDoubleClick}
        onContextMenu={onContextMenu}
        {...(item.isFolder ? { [DROP_FOLDER_ATTRIBUTE]: item.key } : {})}
        sx={{ height: ROW_HEIGHT, '&[data-drop-hover]': { outline: 2, outlineColor: 'primary.main', outlineStyle: 'dashed' } }}
      />
    );
  },
  TableBody: forwardRef<HTMLTableSectionElement>(function Body(props, ref) {
    return <TableBody {...props} ref={ref} />;
  }),
};

function SortHeader({ label, field, sort, onSort, width }: { label: string; field: SortField; sort: Sort; onSort(field: SortField): void; width?: number }) {
  const arrow = sort.field === field ? (sort.direction === 'asc' ? ' ↑' : ' ↓') : '';
  return (
    <TableCell sx={{ width, whiteSpace: 'nowrap', bgcolor: 'background.paper' }}>
      <Link component="button" underline="none" color="inherit" onClick={() => onSort(field)} sx={{ fontWeight: 700 }}>
        {label}
        {arrow}
      </Link>
    </TableCell>
  );
}

export interface ObjectTableProps {
  rows: Row[];
  selected: ReadonlySet<string>;
  sort: Sort;
  onSort(field: SortField): void;
  handlers: TableHandlers;
  onToggleAll(): void;
  onEndReached(): void;
  placeholder: string | null;
  footer?: ReactNode;
}

export const ObjectTable = forwardRef(function ObjectTable(props: ObjectTableProps, ref: Ref<TableVirtuosoHandle>) {
  const t = useT();
  const language = useLanguage();
  const { rows, selected, sort, onSort, handlers, onToggleAll, onEndReached, placeholder } = props;
  const selectedCount = rows.reduce((count, row) => count + (selected.has(row.key) ? 1 : 0), 0);
  const header = () => (
    <TableRow>
      <TableCell sx={{ width: 56, bgcolor: 'background.paper' }}>#</TableCell>
      <TableCell padding="none" sx={{ ...CHECK_CELL, bgcolor: 'background.paper' }}>
        <SelectAllCheckbox rows={rows.length} selected={selectedCount} onToggle={onToggleAll} label={t('Select all objects')} />
      </TableCell>
      <SortHeader label={t('Name')} field="name" sort={sort} onSort={onSort} />
      <SortHeader label={t('Size')} field="size" sort={sort} onSort={onSort} width={110} />
      <SortHeader label={t('Modified')} field="date" sort={sort} onSort={onSort} width={190} />
      <TableCell align="right" sx={{ width: 130, bgcolor: 'background.paper' }}>
        {t('Actions')}
      </TableCell>
    </TableRow>
  );
  return (
    <Box sx={{ flex: 1, minHeight: 240, display: 'flex', flexDirection: 'column' }} data-component="ObjectTable" lang={localeTag(language)}>
      <TableVirtuoso<Row, Context>
        ref={ref}
        style={{ flex: 1 }}
        data={placeholder ? [] : rows}
        context={{ handlers, selected }}
        components={components}
        fixedHeaderContent={header}
        fixedItemHeight={ROW_HEIGHT}
        overscan={20 * ROW_HEIGHT}
        increaseViewportBy={{ top: 100, bottom: 100 }}
        computeItemKey={(_, row) => row.key}
        endReached={onEndReached}
        itemContent={(index, row, context) => (
          <RowCells row={row} index={index} selected={context.selected.has(row.key)} handlers={context.handlers} />
        )}
      />
      {placeholder ? (
        <Typography color="text.secondary" sx={{ p: 3, textAlign: 'center' }}>
          {placeholder}
        </Typography>
      ) : null}
      {props.footer}
    </Box>
  );
});
