// The directory into which attachments are decoded, as named by the mail client at each service start
// (the answer to "Dorvane_REQ_Download_Dir", set through TMimeObject::SetDownloadDir). "DL" (relative
// to the current directory) until then. A DOS or POSIX path text; the platform maps it when files are
// created. Plain process-wide state of the one thread; nothing here pumps messages.
#pragma once

#include <string>

extern std::string DownloadDir;
