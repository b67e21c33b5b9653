// What a killed run of dvrecv (and of the servers it started) left in its own folders, removed at the
// next start. Only files dvrecv or its servers make are touched, in a folder and its numbered
// subfolders DIR/1 ... DIR/64 (the folders of several servers), never below them, never a
// symbolic link, a FIFO or anything but a regular file:
// - the hand-over file "~dvprecv.dat" of the spool or work folder, which is always the server's;
// - in the download folder, the regular files of the user whose inode changed (ctime) after the
//   killed run took its lock (see folder_lock.h): the attachments its servers were writing, or had
//   written for messages not stored yet. Names beginning with "." are left alone.
//
// Results: the count and bytes removed. Nothing here pumps messages or throws but memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/folder_lock.h"

struct TLeftovers {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

constexpr int kMaxNumberedFolders = 64;

TLeftovers RemoveHandOverFiles(const std::string& folder);
TLeftovers RemovePartialDownloads(const std::string& folder, const TFolderLock::TKilledRun& run);
