/*
 * Loads a real sample library, as well as names that must fail, and checks handles, reference
 * counts, failure texts, the current directory and the small KERNEL calls. The module table, the
 * last failure text, the drive roots and the current directory belong to the whole process, so the
 * tests free what they load and go back to the directory they started in. Results below 32 are
 * error codes; anything from 32 up is a module handle that needs one FreeLibrary for each
 * successful load.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/modules.h"
#include "platform/test_dir.h"
#include "platform/win16.h"

namespace {

using AnswerProc = int (*)();

TEST(KernelModulesTest, LoadsLooksUpAndCountsALibrary) {
    const HINSTANCE module = LoadLibrary(SAMPLE_LIBRARY_PATH);
    ASSERT_GE(module, 32u);
    auto answer = reinterpret_cast<AnswerProc>(GetProcAddress(module, "SampleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "NoSuchFunction"), nullptr);
    // A null name counts as a pointer value below 0x10000, an ordinal, and is refused before any
    // lookup.
    EXPECT_EQ(GetProcAddress(module, nullptr), nullptr);
    // Names that only the libraries it depends on define are not the module's exports.
    EXPECT_EQ(GetProcAddress(module, "recv"), nullptr);
    // dlsym would find malloc in libc through the module's dependencies; GetProcAddress drops it
    // because the file that defines it is not the module itself.
    EXPECT_EQ(GetProcAddress(module, "malloc"), nullptr);

    // The count goes from 1 to 2 here, back to 1 at the first FreeLibrary and to 0 at the second,
    // which unloads the library and erases its entry.
    const HINSTANCE again = LoadLibrary(SAMPLE_LIBRARY_PATH);  // loaded twice: counted
    EXPECT_EQ(again, module);
    FreeLibrary(module);
    EXPECT_NE(GetProcAddress(module, "SampleAnswer"), nullptr);  // one count left
    char name[PATH_MAX];
    EXPECT_GT(GetModuleFileName(module, name, sizeof name), 0);
    FreeLibrary(module);
    EXPECT_EQ(GetProcAddress(module, "SampleAnswer"), nullptr);  // gone
    FreeLibrary(module);                                         // unknown now: nothing happens
}

TEST(KernelModulesTest, LoadsByDosPathAndFromTheCurrentDirectory) {
    const std::string path = SAMPLE_LIBRARY_PATH;
    const std::string dir = path.substr(0, path.rfind('/'));
    platform::SetDriveRoot('L', dir);
    // With L rooted at the library's directory, this maps to the full path of sample.dll there.
    const HINSTANCE byDrive = LoadLibrary("L:\\sample.dll");
    EXPECT_GE(byDrive, 32u);
    FreeLibrary(byDrive);
    platform::SetDriveRoot('L', "");

    char cwd[PATH_MAX];
    ASSERT_NE(_getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(_chdir(dir.c_str()), 0);
    // A bare name found in the current directory is passed on as "./sample.dll"; the slash makes
    // dlopen take that file instead of searching its library path.
    const HINSTANCE plain = LoadLibrary("sample.dll");
    EXPECT_GE(plain, 32u);
    const HINSTANCE noExtension = LoadLibrary("sample");  // ".dll" is the default extension
    // Both names lead dlopen to the same library, so the existing handle comes back with a count
    // of 2, and both frees below are needed.
    EXPECT_EQ(noExtension, plain);
    FreeLibrary(plain);
    FreeLibrary(noExtension);
    ASSERT_EQ(_chdir(cwd), 0);
}

TEST(KernelModulesTest, FailuresAreBelow32) {
    platform::testing::TempDir dir;
    EXPECT_EQ(LoadLibrary("absent.dll"), 2u);
    // A missing directory gives 2 as well; LoadLibrary has no separate result for a bad path,
    // unlike OpenFile with its code 3.
    EXPECT_EQ(LoadLibrary("C:\\no\\such\\dir\\winsock.dll"), 2u);
    EXPECT_EQ(LoadLibrary("Q:\\winsock.dll"), 2u);
    EXPECT_EQ(LoadLibrary(nullptr), 2u);
    EXPECT_EQ(LoadLibrary(""), 2u);
    {
        std::FILE* f = std::fopen("bogus.dll", "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not a library", f);
        std::fclose(f);
    }
    // The file exists, so the search succeeds and it is dlopen that rejects the contents: 11
    // instead of 2.
    EXPECT_EQ(LoadLibrary("bogus.dll"), 11u);
    // Handles start at 0x2000, so 5 here and 7 below match no entry: the lookup gives null and the
    // free does nothing.
    EXPECT_EQ(GetProcAddress(5, "SampleAnswer"), nullptr);
    FreeLibrary(7);
}

// Each failure keeps its KERNEL result and leaves its own reason, naming the file it tried.
TEST(KernelModulesTest, AFailedLoadSaysWhy) {
    platform::testing::TempDir dir;
    {
        std::FILE* f = std::fopen("bogus.dll", "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not a library", f);
        std::fclose(f);
    }
    // stat succeeds on a directory and leaves errno at 0; LoadLibrary then supplies EISDIR itself,
    // which yields the "Is a directory" text in the table.
    ASSERT_EQ(::mkdir("folder.dll", 0700), 0);
    struct Case {
        const char* name;
        HINSTANCE result;
        std::string reason;  // a part of the text
    };
    // The reasons are matched as parts because a bare name is reported with the "./" that the
    // search adds, as in "./absent.dll: No such file or directory".
    const Case cases[] = {
        {"absent.dll", 2, "absent.dll: No such file or directory"},
        {"/no/such/dir/winsock.dll", 2, "/no/such/dir/winsock.dll: No such file or directory"},
        {"folder.dll", 2, "folder.dll: Is a directory"},
        {"Q:\\winsock.dll", 2, "Q:\\winsock.dll: the path cannot be mapped"},
        {"", 2, "the path cannot be mapped"},
        {"bogus.dll", 11, "bogus.dll"},  // the loader's own text, which names the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadLibrary(c.name), c.result);
        EXPECT_NE(platform::LastLibraryErrorText().find(c.reason), std::string::npos)
            << "got '" << platform::LastLibraryErrorText() << "', want a text with '" << c.reason << "'";
    }
    EXPECT_EQ(LoadLibrary(nullptr), 2u);
    EXPECT_EQ(platform::LastLibraryErrorText(), "no library name given");

    // A load that succeeds leaves the reason of the last failure alone.
    const HINSTANCE module = LoadLibrary(SAMPLE_LIBRARY_PATH);
    ASSERT_GE(module, 32u);
    EXPECT_EQ(platform::LastLibraryErrorText(), "no library name given");
    FreeLibrary(module);
}

// A held directory is gone back to whatever its name: one too long for a name buffer, one with a
// backslash (a name that the DOS mapping would turn into another path).
TEST(KernelModulesTest, AHeldCurrentDirectoryIsAlwaysRestored) {
    platform::testing::TempDir dir;
    char before[PATH_MAX];
    ASSERT_NE(_getcwd(before, sizeof before), nullptr);
    // Four levels of 200 characters and a slash add 804 to the path, while each single name stays
    // within the usual limit of 255.
    const std::string longName(200, 'd');
    std::string deep = dir.path();
    for (int i = 0; i < 4; ++i) {  // more than 800 characters in all
        ASSERT_EQ(::mkdir(longName.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(longName.c_str()), 0);
        deep += "/" + longName;
    }
    // This is one directory whose name contains a backslash. The plain POSIX calls are used
    // because _chdir would turn it into back/slash.
    ASSERT_EQ(::mkdir("back\\slash", 0700), 0);
    ASSERT_EQ(::chdir("back\\slash"), 0);
    const std::string held = deep + "/back\\slash";

    // The constructor opens ".", so the object must be made while the directory to be held is
    // current. Restore goes back through that descriptor and never needs the name.
    platform::TCurrentDirectory current;
    ASSERT_TRUE(current.Valid());
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_TRUE(current.Restore());
    char* now = ::getcwd(nullptr, 0);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string(now), held);
    std::free(now);
    // Leaves the deep directory before dir is destroyed at the end of the test.
    ASSERT_EQ(::chdir(before), 0);
}

TEST(KernelModulesTest, ModuleFileNameIsTheProgramInDosForm) {
    char name[PATH_MAX];
    const int n = GetModuleFileName(0, name, sizeof name);
    ASSERT_GT(n, 3);
    EXPECT_EQ(std::string(name, 3), "C:\\");
    std::string posix;
    // Mapping the DOS name back must lead to an executable file, which shows that the two
    // conversions agree.
    ASSERT_TRUE(platform::DosToPosixPath(name, posix));
    EXPECT_EQ(::access(posix.c_str(), X_OK), 0);
    char small[4];
    // Four bytes hold three characters and the terminator. The result counts what was copied, not
    // the full length, so a cut name is not reported as an error.
    EXPECT_EQ(GetModuleFileName(0, small, sizeof small), 3);
    EXPECT_STREQ(small, "C:\\");
    EXPECT_EQ(GetModuleFileName(0, nullptr, 10), 0);
    EXPECT_EQ(GetModuleFileName(0x7777, name, sizeof name), 0);
}

TEST(KernelModulesTest, CurrentDirectoryTakesDosPaths) {
    platform::testing::TempDir dir;
    char before[PATH_MAX];
    ASSERT_NE(_getcwd(before, sizeof before), nullptr);
    platform::SetDriveRoot('W', dir.path());
    ASSERT_EQ(::mkdir("NET", 0700), 0);
    EXPECT_EQ(_chdir("W:\\NET"), 0);
    char now[PATH_MAX];
    ASSERT_NE(_getcwd(now, sizeof now), nullptr);
    // _getcwd answers with the POSIX path, without the drive letter, so it can be compared with
    // and handed back to _chdir as it is.
    EXPECT_EQ(std::string(now), std::string(before) + "/NET");
    EXPECT_EQ(_chdir(before), 0);
    EXPECT_EQ(_chdir("W:\\missing"), -1);
    EXPECT_EQ(_chdir("Q:\\"), -1);
    EXPECT_EQ(_chdir(nullptr), -1);
    char tiny[2];
    EXPECT_EQ(_getcwd(tiny, sizeof tiny), nullptr);
    // With a null buffer the call allocates as much as the path needs, even for size 0, and the
    // caller must free it.
    char* allocated = _getcwd(nullptr, 0);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, before);
    std::free(allocated);
    platform::SetDriveRoot('W', "");
}

TEST(KernelModulesTest, ErrorModeProcInstanceAndTicks) {
    const UINT previous = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    // Each call returns the mode it replaces, so this one both reads back the value just set and
    // restores the earlier mode.
    EXPECT_EQ(SetErrorMode(previous), SEM_NOOPENFILEERRORBOX);
    auto proc = reinterpret_cast<FARPROC>(&GetTickCount);
    // The procedure itself serves as its instance, so FreeProcInstance has nothing to release.
    EXPECT_EQ(MakeProcInstance(proc, 0), proc);
    FreeProcInstance(proc);
    const DWORD t1 = GetTickCount();
    ::usleep(2000);
    // The count is cut to a DWORD and wraps; unsigned subtraction still gives the elapsed time
    // across a wrap.
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - t1), 1u);  // the count moves on in milliseconds
}

}  // namespace
