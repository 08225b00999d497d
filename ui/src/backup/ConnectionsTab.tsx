/** The saved connections. */
import { Alert, Box, Button, Chip, Paper, Stack, Typography } from '@mui/material';
import type { Connection } from '../ipc/backupRecords';
import { useT } from '../i18n/translate';
import { connectionDetail, kindLabel } from '../common/backup/labels';

export function ConnectionsTab(props: {
  connections: Connection[];
  onAdd(): void;
  onEdit(connection: Connection): void;
  onDelete(connection: Connection): void;
}) {
  const t = useT();
  return (
    <Stack spacing={1.5}>
      <Box>
        <Button variant="contained" onClick={props.onAdd}>
          {t('Add connection')}
        </Button>
      </Box>
      {props.connections.length === 0 ? (
        <Typography color="text.secondary">
          {t('No connections yet. Add a server, OneDrive or Google Drive to sync with object storage. Folders on this computer need no connection.')}
        </Typography>
      ) : null}
      {props.connections.map((connection) => {
        const kind = connection.kind;
        const keyFile = kind.type === 'sftp' && !!kind.key_file;
        return (
          <Paper key={connection.id} variant="outlined" sx={{ p: 1.5 }} data-connection={connection.id}>
            <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center' }}>
              <Chip size="small" label={kindLabel(kind)} />
              <Box sx={{ flex: 1, minWidth: 0 }}>
                <Typography sx={{ fontWeight: 600, wordBreak: 'break-word' }}>{connection.name}</Typography>
                <Typography variant="body2" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
                  {connectionDetail(kind)}
                </Typography>
              </Box>
              <Button size="small" onClick={() => props.onEdit(connection)}>
                {t('Edit')}
              </Button>
              <Button size="small" color="error" onClick={() => props.onDelete(connection)}>
                {t('Delete')}
              </Button>
            </Stack>
            {kind.type === 'sftp' && !(kind.host_keys && kind.host_keys.length) ? (
              <Alert severity="warning" sx={{ mt: 1 }}>
                {t("Host key not recorded: the server's identity is not checked.")}
              </Alert>
            ) : null}
            {!connection.has_secret && kind.type !== 'smb' && !keyFile ? (
              <Alert severity="warning" sx={{ mt: 1 }}>
                {t('Password or sign-in missing. Edit to enter it.')}
              </Alert>
            ) : null}
          </Paper>
        );
      })}
    </Stack>
  );
}
