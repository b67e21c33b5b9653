// The names and folders of a Maildir, for TMaildir (maildir.h) and the recovery of its journals
// (maildir_recovery.h).
//
// Unique names are "<seconds>.M<microseconds>P<pid>Q<counter>.<host>", the counter running through
// the process; a "/" or ":" of the host name is written as "\057" or "\072". The folders are DIR,
// DIR/tmp, DIR/new and DIR/cur, made readable by the user only (mode 0700) when missing.
//
// Results: MakeMaildirFolders is false with the folder and the reason in error. Nothing here pumps
// messages or throws but memory exhaustion.
#pragma once

#include <string>

// A unique name for a new message of this process: "<seconds>.M<microseconds>P<pid>Q<counter>.<host>".
std::string MaildirUniqueName();

// The last part of a path: a message's name in its folder.
std::string MaildirFileName(const std::string& path);

// Creates the directory dir and its three folders when missing.
bool MakeMaildirFolders(const std::string& dir, std::string& error);
