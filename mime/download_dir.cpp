/*
 * Defines the one shared directory text, with its start value.
 */
#include "mime/download_dir.h"

std::string DownloadDir = "DL";
