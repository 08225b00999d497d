import ClearIcon from '@mui/icons-material/Clear';
import MenuBookIcon from '@mui/icons-material/MenuBook';
import NavigateBeforeIcon from '@mui/icons-material/NavigateBefore';
import NavigateNextIcon from '@mui/icons-material/NavigateNext';
import {
  Alert,
  AlertTitle,
  Box,
  Button,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  IconButton,
  InputAdornment,
  Link,
  List,
  ListItemButton,
  ListItemText,
  Paper,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  TextField,
  Tooltip,
  Typography,
  useMediaQuery,
  useTheme,
} from '@mui/material';
import { Fragment, useMemo, useRef, useState, type ReactNode } from 'react';
import { useHostValue } from '../common/hostInfo';
import { isExternalLink, openExternal } from '../common/links';
import { useGuideStore } from '../common/stores/guide';
import { msg, translate, useLanguage, useT, type Language } from '../i18n/translate';
import { guideFor, guideImage } from './content';
import { guideSections, type Block, type CalloutKind, type Guide, type GuideSection, type Inline } from './markdown';
import { searchGuide } from './search';

const CALLOUT: Record<CalloutKind, { title: string; severity: 'success' | 'info' | 'warning' }> = {
  tip: { title: msg('Tip'), severity: 'success' },
  note: { title: msg('Note'), severity: 'info' },
  warning: { title: msg('Important'), severity: 'warning' },
};

interface RenderContext {
  language: Language;
  t: (text: string) => string;
  choose(id: string): void;
  zoom(picture: { src: string; caption: string }): void;
}

function Keys({ keys }: { keys: string[] }) {
  return (
    <Box component="span" sx={{ whiteSpace: 'nowrap' }}>
      {keys.map((key, index) => (
        <Fragment key={index}>
          {index > 0 ? '+' : null}
          <Box
            component="kbd"
            sx={{ px: 0.6, py: 0.1, mx: 0.2, border: 1, borderColor: 'divider', borderBottomWidth: 2, borderRadius: 0.75, fontFamily: 'inherit', fontSize: '0.85em', bgcolor: 'action.hover' }}
          >
            {key}
          </Box>
        </Fragment>
      ))}
    </Box>
  );
}

function InlineContent({ content, context }: { content: Inline[]; context: RenderContext }): ReactNode {
  return content.map((part, index) => {
    switch (part.type) {
      case 'text':
        return <Fragment key={index}>{part.text}</Fragment>;
      case 'strong':
        return (
          <strong key={index}>
            <InlineContent content={part.children} context={context} />
          </strong>
        );
      case 'em':
        return (
          <em key={index}>
            <InlineContent content={part.children} context={context} />
          </em>
        );
      case 'code':
        return (
          <Box key={index} component="code" sx={{ fontFamily: 'monospace', fontSize: '0.9em', bgcolor: 'action.hover', px: 0.5, borderRadius: 0.5 }}>
            {part.text}
          </Box>
        );
      case 'ui':
        return (
          <Box key={index} component="span" sx={{ px: 0.5, border: 1, borderColor: 'divider', borderRadius: 0.75, bgcolor: 'action.hover', fontWeight: 500 }}>
            {translate(context.language, part.text, part.values)}
          </Box>
        );
      case 'keys':
        return <Keys key={index} keys={part.keys} />;
      case 'link': {
        const children = <InlineContent content={part.children} context={context} />;
        const href = part.href;
        return (
          <Link
            key={index}
            component="button"
            sx={{ verticalAlign: 'baseline', font: 'inherit' }}
            onClick={() => {
              if (href.startsWith('#')) context.choose(href.slice(1));
              else if (isExternalLink(href)) openExternal(href).catch((error: unknown) => console.error('Could not open the link:', error));
            }}
          >
            {children}
          </Link>
        );
      }
    }
  });
}

function BlockView({ block, context }: { block: Block; context: RenderContext }): ReactNode {
  switch (block.type) {
    case 'paragraph':
      return (
        <Typography component="p" sx={{ my: 1.25, lineHeight: 1.7 }}>
          <InlineContent content={block.content} context={context} />
        </Typography>
      );
    case 'heading':
      return (
        <Typography variant="subtitle1" component="h4" sx={{ mt: 2.5, mb: 1, fontWeight: 600 }}>
          <InlineContent content={block.content} context={context} />
        </Typography>
      );
    case 'code':
      return (
        <Box component="pre" sx={{ p: 1.5, my: 1.5, bgcolor: 'action.hover', borderRadius: 1, overflowX: 'auto', fontFamily: 'monospace', fontSize: 13 }}>
          {block.text}
        </Box>
      );
    case 'image': {
      const src = guideImage(context.language, block.name);
      return (
        <Box component="figure" sx={{ my: 2, mx: 0 }}>
          <Tooltip title={context.t('Click the picture to see it full size')}>
            <Box
              component="img"
              src={src}
              alt={block.caption}
              loading="lazy"
              decoding="async"
              data-guide-picture={block.name}
              onClick={() => context.zoom({ src, caption: block.caption })}
              sx={{ maxWidth: '100%', border: 1, borderColor: 'divider', borderRadius: 1, cursor: 'zoom-in', display: 'block' }}
            />
          </Tooltip>
          <Typography component="figcaption" variant="caption" color="text.secondary" sx={{ mt: 0.5, display: 'block' }}>
            {block.caption}
          </Typography>
        </Box>
      );
    }
    case 'callout': {
      const look = CALLOUT[block.kind];
      return (
        <Alert severity={look.severity} sx={{ my: 1.5, '& p:first-of-type': { mt: 0 }, '& p:last-of-type': { mb: 0 } }}>
          <AlertTitle>{context.t(look.title)}</AlertTitle>
          <Blocks blocks={block.blocks} context={context} />
        </Alert>
      );
    }
    case 'table':
      return (
        <Paper variant="outlined" sx={{ my: 1.5, overflowX: 'auto' }}>
          <Table size="small">
            <TableHead>
              <TableRow>
                {block.header.map((cell, index) => (
                  <TableCell key={index} sx={{ fontWeight: 600 }}>
                    <InlineContent content={cell} context={context} />
                  </TableCell>
                ))}
              </TableRow>
            </TableHead>
            <TableBody>
              {block.rows.map((row, rowIndex) => (
                <TableRow key={rowIndex}>
                  {row.map((cell, index) => (
                    <TableCell key={index}>
                      <InlineContent content={cell} context={context} />
                    </TableCell>
                  ))}
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </Paper>
      );
    case 'list': {
      const items = block.items.map((item, index) => (
        <Box component="li" key={index} sx={{ '& > p': { my: 0.5 } }}>
          <Blocks blocks={item} context={context} />
        </Box>
      ));
      return block.ordered ? (
        <Box component="ol" start={block.start} sx={{ pl: 3, my: 1 }}>
          {items}
        </Box>
      ) : (
        <Box component="ul" sx={{ pl: 3, my: 1 }}>
          {items}
        </Box>
      );
    }
  }
}

function Blocks({ blocks, context }: { blocks: Block[]; context: RenderContext }) {
  return blocks.map((block, index) => <BlockView key={index} block={block} context={context} />);
}

function Contents({
  guide,
  current,
  query,
  onQuery,
  onChoose,
}: {
  guide: Guide;
  current: GuideSection;
  query: string;
  onQuery(query: string): void;
  onChoose(id: string): void;
}) {
  const t = useT();
  const language = useLanguage();
  const hits = useMemo(
    () => (query.trim() ? searchGuide(guide, query, (text, values) => translate(language, text, values)) : null),
    [guide, query, language],
  );
  return (
    <Box data-subcomponent="GuideContents">
      <TextField
        size="small"
        fullWidth
        placeholder={t('Search the guide')}
        value={query}
        onChange={(event) => onQuery(event.target.value)}
        slotProps={{
          htmlInput: { 'aria-label': t('Search the guide') },
          input: {
            endAdornment: query ? (
              <InputAdornment position="end">
                <IconButton size="small" aria-label={t('Clear')} onClick={() => onQuery('')}>
                  <ClearIcon fontSize="small" />
                </IconButton>
              </InputAdornment>
            ) : null,
          },
        }}
      />
      {hits ? (
        <Box sx={{ mt: 1 }}>
          <Typography variant="caption" color="text.secondary">
            {t('{count} result(s)', { count: hits.length })}
          </Typography>
          {hits.length === 0 ? (
            <Typography variant="body2" sx={{ mt: 1 }}>
              {t('No section matches "{query}".', { query: query.trim() })}
            </Typography>
          ) : null}
          <List dense disablePadding>
            {hits.map((hit) => (
              <ListItemButton key={hit.section.id} onClick={() => onChoose(hit.section.id)} sx={{ borderRadius: 1, alignItems: 'flex-start' }}>
                <ListItemText
                  primary={`${hit.section.number} ${hit.section.title}`}
                  secondary={hit.snippet}
                  slotProps={{ primary: { variant: 'body2', sx: { fontWeight: 500 } }, secondary: { variant: 'caption' } }}
                />
              </ListItemButton>
            ))}
          </List>
        </Box>
      ) : (
        <List dense disablePadding sx={{ mt: 1 }} aria-label={t('Contents')}>
          {guide.map((chapter) => (
            <Box key={chapter.id}>
              <Typography variant="body2" sx={{ fontWeight: 600, mt: 1.5, mb: 0.5, px: 1 }}>
                {`${chapter.number}. ${chapter.title}`}
              </Typography>
              {chapter.sections.map((section) => (
                <ListItemButton
                  key={section.id}
                  selected={section.id === current.id}
                  aria-current={section.id === current.id ? 'page' : undefined}
                  onClick={() => onChoose(section.id)}
                  sx={{ borderRadius: 1, py: 0.25, pl: 2 }}
                >
                  <ListItemText primary={`${section.number} ${section.title}`} slotProps={{ primary: { variant: 'body2' } }} />
                </ListItemButton>
              ))}
            </Box>
          ))}
        </List>
      )}
    </Box>
  );
}

/** The user guide: contents with search beside the current section. */
export function GuidePage() {
  const t = useT();
  const language = useLanguage();
  const theme = useTheme();
  const narrow = useMediaQuery(theme.breakpoints.down('md'));
  const version = useHostValue('appVersion');
  const stored = useGuideStore((s) => s.section);
  const setSection = useGuideStore((s) => s.setSection);
  const [query, setQuery] = useState('');
  const [contentsOpen, setContentsOpen] = useState(false);
  const [picture, setPicture] = useState<{ src: string; caption: string } | null>(null);
  const top = useRef<HTMLDivElement>(null);

  const guide = guideFor(language);
  const sections = guideSections(guide);
  const index = Math.max(
    0,
    sections.findIndex((section) => section.id === stored),
  );
  const current = sections[index];
  if (!current) return null;
  const chapter = guide.find((c) => c.id === current.chapterId);
  const previous = sections[index - 1];
  const next = sections[index + 1];

  const choose = (id: string) => {
    if (!sections.some((section) => section.id === id)) return;
    setSection(id);
    setContentsOpen(false);
    top.current?.scrollIntoView?.({ block: 'start' });
  };
  const context: RenderContext = { language, t, choose, zoom: setPicture };
  const contents = <Contents guide={guide} current={current} query={query} onQuery={setQuery} onChoose={choose} />;

  return (
    <Box sx={{ p: 3, maxWidth: 1200 }} data-component="GuidePage" ref={top}>
      <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center', flexWrap: 'wrap' }}>
        <MenuBookIcon color="primary" />
        <Typography variant="h5" component="h1">
          {t('User guide')}
        </Typography>
        {version.state === 'ready' ? <Chip size="small" label={t('Guide for version {version}', { version: version.value })} /> : null}
      </Stack>
      <Typography color="text.secondary" sx={{ mt: 0.5, mb: 2 }}>
        {t('Every part of the app, step by step, with pictures.')}
      </Typography>
      {narrow ? (
        <Box sx={{ mb: 2 }}>
          <Button variant="outlined" size="small" onClick={() => setContentsOpen((open) => !open)} aria-expanded={contentsOpen}>
            {t('Contents')}
          </Button>
          {contentsOpen ? (
            <Paper variant="outlined" sx={{ p: 1.5, mt: 1 }}>
              {contents}
            </Paper>
          ) : null}
        </Box>
      ) : null}
      <Box sx={{ display: 'flex', gap: 3, alignItems: 'flex-start' }}>
        {narrow ? null : (
          <Paper variant="outlined" sx={{ width: 300, flexShrink: 0, p: 1.5, position: 'sticky', top: 0, maxHeight: 'calc(100vh - 140px)', overflowY: 'auto' }}>
            {contents}
          </Paper>
        )}
        <Box component="article" sx={{ flex: 1, minWidth: 0, maxWidth: 820 }} data-guide-section={current.id}>
          {chapter ? (
            <Typography variant="overline" color="text.secondary">
              {`${chapter.number}. ${chapter.title}`}
            </Typography>
          ) : null}
          <Typography variant="h5" component="h2" sx={{ mb: 1 }}>
            {`${current.number} ${current.title}`}
          </Typography>
          <Blocks blocks={current.blocks} context={context} />
          <Stack direction="row" sx={{ justifyContent: 'space-between', mt: 4, pt: 2, borderTop: 1, borderColor: 'divider', gap: 2 }}>
            {previous ? (
              <Button startIcon={<NavigateBeforeIcon />} onClick={() => choose(previous.id)} sx={{ textTransform: 'none', textAlign: 'left' }}>
                <Box>
                  <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
                    {t('Previous')}
                  </Typography>
                  {`${previous.number} ${previous.title}`}
                </Box>
              </Button>
            ) : (
              <span />
            )}
            {next ? (
              <Button endIcon={<NavigateNextIcon />} onClick={() => choose(next.id)} sx={{ textTransform: 'none', textAlign: 'right' }}>
                <Box>
                  <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
                    {t('Next')}
                  </Typography>
                  {`${next.number} ${next.title}`}
                </Box>
              </Button>
            ) : null}
          </Stack>
        </Box>
      </Box>
      <Dialog open={picture !== null} onClose={() => setPicture(null)} maxWidth="xl">
        {picture ? (
          <DialogContent sx={{ p: 1 }}>
            <Box component="img" src={picture.src} alt={picture.caption} sx={{ maxWidth: '100%', display: 'block' }} />
            <Typography variant="caption" color="text.secondary">
              {picture.caption}
            </Typography>
          </DialogContent>
        ) : null}
        <DialogActions>
          <Button onClick={() => setPicture(null)}>{t('Close')}</Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}
