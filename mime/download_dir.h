// The directory into which attachments are decoded, as named by the mail client at each service start
// (the answer to "Dorvane_REQ_Download_Dir"). "DL" (relative to the current directory) until then.
#pragma once

#include <string>

extern std::string DownloadDir;
