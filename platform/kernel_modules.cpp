// KERNEL: libraries over dlopen, the module file name, the current directory, the error mode,
// procedure instances and the tick count; the reason of the last failed LoadLibrary and the held
// current directory.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/file_handles.h"
#include "platform/files.h"
#include "platform/kernel_internal.h"
#include "platform/modules.h"
#include "platform/win16.h"

namespace {

// LoadLibrary's failure results, as on Windows.
constexpr HINSTANCE kFileNotFound = 2;
constexpr HINSTANCE kNotLoadable = 11;

// Module handles are our own numbers (never below 32); one entry per loaded library, counted.
constexpr HINSTANCE kFirstModule = 0x2000;
constexpr HINSTANCE kModuleStep = 0x10;

struct Module {
    void* library;
    std::string path;
    int count;
};

std::map<HINSTANCE, Module>& Modules() {
    static std::map<HINSTANCE, Module> modules;
    return modules;
}

HINSTANCE g_nextModule = kFirstModule;
UINT g_errorMode = 0;
std::string g_lastLibraryError;

// Records why a load failed and returns its KERNEL result.
HINSTANCE LoadFailed(HINSTANCE result, int error, std::string reason) {
    platform::detail::SetLastFileError(error);
    g_lastLibraryError = std::move(reason);
    return result;
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A name without a directory is looked for in the current directory, then beside the program.
std::string ResolveLibrary(std::string path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (path.find('.', nameStart) == std::string::npos) path += ".dll";  // the default extension
    if (slash != std::string::npos) return path;
    if (IsFile(path)) return "./" + path;
    std::string exe = ExecutablePath();
    const std::size_t exeSlash = exe.rfind('/');
    if (exeSlash != std::string::npos) {
        std::string beside = exe.substr(0, exeSlash + 1) + path;
        if (IsFile(beside)) return beside;
    }
    return "./" + path;
}

}  // namespace

HINSTANCE LoadLibrary(LPCSTR libFileName) {
    std::string mapped;
    if (libFileName == nullptr) return LoadFailed(kFileNotFound, ENOENT, "no library name given");
    if (!platform::DosToPosixPath(libFileName, mapped)) {
        return LoadFailed(kFileNotFound, ENOENT,
                          std::string(libFileName) +
                              ": the path cannot be mapped (an empty name or a "
                              "drive without a root)");
    }
    const std::string path = ResolveLibrary(mapped);
    errno = 0;
    if (!IsFile(path)) {
        const int error = errno == 0 ? EISDIR : errno;  // stat succeeded: the name is a directory
        return LoadFailed(kFileNotFound, error, path + ": " + std::strerror(error));
    }
    ::dlerror();  // clear an older text, so the one read below is this call's
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        return LoadFailed(kNotLoadable, ENOEXEC,
                          reason != nullptr ? reason : path + ": not a loadable library");
    }
    for (auto& [handle, module] : Modules()) {
        if (module.library == library) {  // loaded before: one more count, one dlopen reference
            ::dlclose(library);
            ++module.count;
            return handle;
        }
    }
    char resolved[PATH_MAX];
    const std::string fullPath = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    const HINSTANCE handle = g_nextModule;
    g_nextModule += kModuleStep;
    Modules().emplace(handle, Module{library, fullPath, 1});
    return handle;
}

std::string platform::LastLibraryErrorText() {
    return g_lastLibraryError;
}

platform::TCurrentDirectory::TCurrentDirectory() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

platform::TCurrentDirectory::~TCurrentDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

bool platform::TCurrentDirectory::Restore() const {
    if (fd_ < 0) return false;
    if (::fchdir(fd_) != 0) {
        platform::detail::SetLastFileError(errno);
        return false;
    }
    return true;
}

FARPROC GetProcAddress(HINSTANCE module, LPCSTR procName) {
    auto it = Modules().find(module);
    // Names only: a pointer value below 0x10000 would be an ordinal, which no library here exports.
    if (it == Modules().end() || reinterpret_cast<std::uintptr_t>(procName) < 0x10000) return nullptr;
    void* symbol = ::dlsym(it->second.library, procName);
    if (symbol == nullptr) return nullptr;
    // dlsym also searches the libraries the module depends on (libc among them); a library's export
    // table holds only what the module itself defines, so a name found elsewhere is not its export.
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr(symbol, &info) == 0 || ::dlinfo(it->second.library, RTLD_DI_LINKMAP, &map) != 0 ||
        map == nullptr || info.dli_fname == nullptr || map->l_name == nullptr ||
        std::strcmp(info.dli_fname, map->l_name) != 0) {
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

void FreeLibrary(HINSTANCE module) {
    auto it = Modules().find(module);
    if (it == Modules().end()) return;
    if (--it->second.count > 0) return;
    ::dlclose(it->second.library);
    Modules().erase(it);
}

UINT SetErrorMode(UINT mode) {
    const UINT previous = g_errorMode;
    g_errorMode = mode;
    return previous;
}

FARPROC MakeProcInstance(FARPROC proc, HINSTANCE) {
    return proc;
}

void FreeProcInstance(FARPROC) {}

DWORD GetTickCount() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long ms = static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000000ULL;
    return static_cast<DWORD>(ms);
}

int GetModuleFileName(HINSTANCE module, LPSTR fileName, int size) {
    if (fileName == nullptr || size <= 0) return 0;
    std::string path;
    if (module == 0 || module == platform::detail::kTaskInstance) {
        path = ExecutablePath();
    } else if (auto it = Modules().find(module); it != Modules().end()) {
        path = it->second.path;
    }
    if (path.empty()) {
        fileName[0] = '\0';
        return 0;
    }
    std::string dos;
    if (platform::PosixToDosPath(path, dos)) path = dos;
    const std::size_t n = std::min(path.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(fileName, path.data(), n);
    fileName[n] = '\0';
    return static_cast<int>(n);
}

char* _getcwd(char* buffer, int size) {
    if (buffer == nullptr) {
        // As the run-time library does: a buffer of at least size bytes, allocated for the caller.
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr || size <= 0 || std::strlen(cwd) < static_cast<std::size_t>(size)) return cwd;
        char* grown = static_cast<char*>(std::realloc(cwd, static_cast<std::size_t>(size)));
        if (grown == nullptr) std::free(cwd);
        return grown;
    }
    if (size <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    return ::getcwd(buffer, static_cast<std::size_t>(size));
}

int _chdir(LPCSTR path) {
    std::string posix;
    if (path == nullptr || !platform::DosToPosixPath(path, posix)) {
        errno = ENOENT;
        platform::detail::SetLastFileError(ENOENT);
        return -1;
    }
    if (::chdir(posix.c_str()) != 0) {
        platform::detail::SetLastFileError(errno);
        return -1;
    }
    return 0;
}
