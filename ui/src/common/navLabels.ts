import { msg } from '../i18n/msg';

/** The name of the S3 half of the app, as the top bar's switch and the sidebar's heading show it. */
export const S3_CONFIG_LABEL = msg('S3 config');
