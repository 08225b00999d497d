/*
 * Supplies the web roots of the Google and Microsoft Graph APIs.
 */
#include "backup/engines/sign_in.hpp"

namespace av::backup {

DriveApiBases drive_api_bases() { return {"https://www.googleapis.com", "https://graph.microsoft.com"}; }

}  // namespace av::backup
