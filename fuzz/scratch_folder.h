// The download folder of a fuzz run: made under /tmp at the first input, named by its absolute path
// (so the current directory stays where the fuzzer was started, and it reads its corpus by the
// paths it was given, relative ones included), emptied after every input and removed when the fuzzer
// exits. The MIME layer's DownloadDir names it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "mime/download_dir.h"

namespace fuzzing {

class TScratchFolder {
  public:
    // Makes /tmp/<prefix>-XXXXXX (and the folder sub inside it when given) and names it as the
    // download folder; aborts when it cannot, since the run would test nothing.
    explicit TScratchFolder(const std::string& prefix, const std::string& sub = "") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        Work = pattern;
        Folder = sub.empty() ? Work : Work / sub;
        std::error_code ignored;
        std::filesystem::create_directory(Folder, ignored);
        DownloadDir = Folder.string();
    }
    ~TScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(Work, ignored);
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    bool Empty() const {
        std::error_code ignored;
        return std::filesystem::directory_iterator(Folder, ignored) == std::filesystem::directory_iterator();
    }
    // Removes whatever the last input left, so the next one starts in an empty folder.
    void Clear() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(Folder, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }

  private:
    std::filesystem::path Work;
    std::filesystem::path Folder;
};

}  // namespace fuzzing
