/** Pieces every cloud page shares: the gate in front of it, its header, role chips and end dates. */
import { Box, Button, Chip, CircularProgress, Paper, Tooltip, Typography } from '@mui/material';
import type { ReactNode } from 'react';
import { currentProject, organizationName, useAmbrelStore, type ProjectEntry } from '../common/cloudAccount/store';
import { localeTag, useT } from '../i18n/translate';
import { ambrelMessage, expiryOf, roleHelp, roleLabel, type Role } from './rules';

export function Centered({ children, mark }: { children: ReactNode; mark?: string }) {
  return (
    <Box data-component={mark} sx={{ display: 'flex', justifyContent: 'center', alignItems: 'center', minHeight: 320, p: 3 }}>
      <Box sx={{ maxWidth: 520, textAlign: 'center', display: 'flex', flexDirection: 'column', gap: 1.5, alignItems: 'center' }}>
        {children}
      </Box>
    </Box>
  );
}

export function Notice({ title, text, action }: { title: string; text?: string; action?: ReactNode }) {
  return (
    <Centered>
      <Typography variant="h6" component="h2" sx={{ fontWeight: 700 }}>
        {title}
      </Typography>
      {text ? <Typography color="text.secondary">{text}</Typography> : null}
      {action}
    </Centered>
  );
}

export function PageHeader({ eyebrow, title, text, actions }: { eyebrow: string; title: string; text: ReactNode; actions?: ReactNode }) {
  return (
    <Box sx={{ display: 'flex', alignItems: 'flex-end', gap: 2, flexWrap: 'wrap', mb: 2 }}>
      <Box sx={{ flex: 1, minWidth: 260 }}>
        <Typography variant="overline" color="text.secondary" sx={{ lineHeight: 1.6 }}>
          {eyebrow}
        </Typography>
        <Typography variant="h5" component="h1" sx={{ fontWeight: 700 }}>
          {title}
        </Typography>
        <Typography color="text.secondary">{text}</Typography>
      </Box>
      {actions ? <Box sx={{ display: 'flex', gap: 1, flexWrap: 'wrap' }}>{actions}</Box> : null}
    </Box>
  );
}

export function RoleChip({ role, actions }: { role: Role; actions?: string[] }) {
  useT();
  const help = actions?.length ? `${roleHelp(role)} (${actions.join(', ')})` : roleHelp(role);
  return (
    <Tooltip title={help}>
      <Chip size="small" variant="outlined" label={roleLabel(role)} />
    </Tooltip>
  );
}

export function shortDate(ms: number): string {
  return new Intl.DateTimeFormat(localeTag(), { dateStyle: 'short' }).format(ms);
}

export function ExpiryText({ time, now }: { time: string | null | undefined; now?: number }) {
  const t = useT();
  const expiry = expiryOf(time, now);
  switch (expiry.kind) {
    case 'none':
      return <Typography variant="body2">{t('No end date')}</Typography>;
    case 'ok':
      return <Typography variant="body2">{t('Ends {date}', { date: shortDate(expiry.at) })}</Typography>;
    case 'expired':
      return (
        <Typography variant="body2" color="error">
          {t('Ended {date}', { date: shortDate(expiry.at) })}
        </Typography>
      );
    case 'soon':
      return (
        <Typography variant="body2" color="warning.main" sx={{ fontWeight: 700 }}>
          {expiry.days === 1
            ? t('1 day left · {date}', { date: shortDate(expiry.at) })
            : t('{days} days left · {date}', { days: expiry.days, date: shortDate(expiry.at) })}
        </Typography>
      );
  }
}

/** Shows the page only to a signed-in user with a usable project, and rebuilds it when the project changes. */
export function AmbrelPageGate({ children }: { children(entry: ProjectEntry): ReactNode }) {
  const t = useT();
  const configured = useAmbrelStore((s) => s.configured);
  const status = useAmbrelStore((s) => s.status);
  const projectsState = useAmbrelStore((s) => s.projectsState);
  const projectsError = useAmbrelStore((s) => s.projectsError);
  const claims = useAmbrelStore((s) => s.claims);
  const entry = useAmbrelStore(currentProject);
  const openSignIn = useAmbrelStore((s) => s.openSignIn);
  const loadProjects = useAmbrelStore((s) => s.loadProjects);
  const retry = (
    <Button variant="outlined" onClick={() => void loadProjects()}>
      {t('Try again')}
    </Button>
  );

  if (status === 'unknown' || (status === 'signedIn' && (projectsState === 'idle' || projectsState === 'loading')))
    return (
      <Centered>
        <CircularProgress aria-label={t('Loading…')} />
      </Centered>
    );
  if (!configured)
    return <Notice title={t('Ambrel account')} text={t('This version of the app does not offer signing in to an Ambrel account.')} />;
  if (status !== 'signedIn')
    return (
      <Notice
        title={t('Sign in to your Ambrel account')}
        text={t('See and open the storage and files your organisation shared with you.')}
        action={
          <Button variant="contained" onClick={openSignIn}>
            {t('Sign in')}
          </Button>
        }
      />
    );
  if (projectsState === 'error')
    return <Notice title={t('Could not read your projects')} text={ambrelMessage(projectsError)} action={retry} />;
  if (!entry)
    return (
      <Notice
        title={t('Nothing is shared with you yet')}
        text={t('When an admin of {organization} shares storage, a folder or a file with you, it shows here.', {
          organization: organizationName(claims) || t('your organisation'),
        })}
      />
    );
  if (entry.standing === 'blocked')
    return <Notice title={t('Not available yet')} text={t('Your organisation has not turned on detailed permissions yet. Contact your admin.')} />;
  if (entry.standing === 'error')
    return <Notice title={t('Could not read your permissions')} text={ambrelMessage(entry.error)} action={retry} />;
  return <Box key={entry.project.id}>{children(entry)}</Box>;
}

/** A framed section of a page. */
export function Section({ children, mark }: { children: ReactNode; mark?: string }) {
  return (
    <Paper variant="outlined" data-component={mark} sx={{ p: 2, mb: 2 }}>
      {children}
    </Paper>
  );
}
