/*
 * Gives a program a name inside a working folder and returns the path to start it by.
 * PlaceServerProgram first tries the answers that change nothing: the program lies in the folder,
 * or a matching file is there. Otherwise it makes a hard link under a temporary name, falls back
 * to CopyInto, and renames the result over the target. SameCopy can recognise an earlier copy
 * because CopyInto gives it the source's modification time.
 */
#include "client/server_program.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string BaseName(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    // A path that cannot be resolved is used as it was given.
    if (real == nullptr) return path;
    std::string text(real);
    std::free(real);
    return text;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameCopy(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies the program's bytes into the new file to, with its modification time, mode 0700.
bool CopyInto(const std::string& from, const struct stat& info, const std::string& to, std::string& error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    bool ok = in >= 0 && out >= 0;
    // Both calls get null offsets, so the descriptors' own positions advance and sendfile goes on
    // where copy_file_range stopped.
    for (off_t done = 0; ok && done < info.st_size;) {
        const ssize_t n =
            ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(info.st_size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        // A return of 0, when the source ends before info.st_size, leaves sent at -1 and ends the
        // loop as a failure.
        const ssize_t sent = n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)
                                 ? ::sendfile(out, in, nullptr, static_cast<std::size_t>(info.st_size - done))
                                 : -1;
        if (sent <= 0) ok = false;
        done += sent > 0 ? sent : 0;
    }
    // Set after the last write, since writing changes the modification time that SameCopy
    // compares.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ok = ok && ::futimens(out, times) == 0;
    const int err = errno;
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok) error = "cannot copy " + from + " to " + to + ": " + std::strerror(err);
    return ok;
}

}  // namespace

bool PlaceServerProgram(const std::string& program, const std::string& folder, std::string& placed,
                        std::string& error) {
    struct stat source {};
    if (::stat(program.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) {
        error = "server program not found: " + program;
        return false;
    }
    const std::string dir = RealPath(folder);
    const std::string real = RealPath(program);
    // Compares resolved folders: a symbolic link in the folder to a program elsewhere does not
    // count as lying there.
    if (real.substr(0, real.find_last_of('/')) == dir) {
        placed = program;
        return true;
    }
    const std::string target = dir + "/" + BaseName(real);
    struct stat there {};
    // lstat does not follow a symbolic link at the target, so one is replaced, not kept.
    if (::lstat(target.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
        (SameFile(there, source) || SameCopy(there, source))) {
        placed = target;
        return true;
    }
    // The name lies in the target's folder because rename cannot cross file systems. A leftover is
    // unlinked first, as link and O_EXCL both refuse an existing name.
    const std::string temporary = target + ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::link(real.c_str(), temporary.c_str()) != 0 && !CopyInto(real, source, temporary, error)) {
        ::unlink(temporary.c_str());
        error = "cannot place the server program in " + dir + ": " + error;
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot place the server program in " + dir + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    placed = target;
    return true;
}
