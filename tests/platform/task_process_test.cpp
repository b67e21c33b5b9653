// Tasks in separate processes meeting through the platform: the single-instance start, broadcasts of
// registered messages, the race of two first instances, closes by signal and dead tasks' entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Guards against a hung task; no test measures time.
constexpr int kLineTimeoutMs = 20000;

class TaskProcess {
  public:
    TaskProcess(const std::string& runtimeDir, const std::string& workDir,
                const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (::chdir(workDir.c_str()) != 0) ::_exit(126);
            ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            std::vector<char*> argv;
            std::string program = TASK_PROGRAM;
            argv.push_back(program.data());
            std::vector<std::string> copies = args;
            for (std::string& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~TaskProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    TaskProcess(const TaskProcess&) = delete;
    TaskProcess& operator=(const TaskProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line the task reports, or "" when it ended or stayed silent too long.
    std::string ReadLine() {
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, kLineTimeoutMs) <= 0) return "";
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one starts with prefix; returns it, or "" if the task ended first.
    std::string ReadUntil(const std::string& prefix) {
        for (std::string line = ReadLine(); !line.empty(); line = ReadLine())
            if (line.rfind(prefix, 0) == 0) return line;
        return "";
    }

    // The exit code, or -1 when the task did not end in time (it is then killed by the destructor).
    int Wait() {
        for (int waited = 0; waited < kLineTimeoutMs; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::poll(nullptr, 0, 10);
        }
        return -1;
    }

    void Signal(int sig) { ::kill(pid_, sig); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

class TaskProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/platform-tasks-XXXXXX";
        root_ = ::mkdtemp(pattern);
        runtime_ = root_ + "/run";
        work_ = root_ + "/work";
        std::filesystem::create_directories(runtime_);
        std::filesystem::create_directories(work_);
        ::chmod(runtime_.c_str(), 0700);
    }
    void TearDown() override {
        tasks_.clear();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TaskProcess& Start(const std::vector<std::string>& args) {
        tasks_.push_back(std::make_unique<TaskProcess>(runtime_, work_, args));
        return *tasks_.back();
    }

    std::string root_, runtime_, work_;
    std::vector<std::unique_ptr<TaskProcess>> tasks_;
};

TEST_F(TaskProcessTest, ASecondTaskFindsTheFirstOnesWindowAndShowsIt) {
    TaskProcess& first = Start({"first", "Platform_Test_Server"});
    ASSERT_EQ(first.ReadLine().rfind("first ", 0), 0u);
    TaskProcess& second = Start({"first", "platform_test_server"});  // class names ignore case
    EXPECT_EQ(second.ReadLine(), "second");
    EXPECT_EQ(second.ReadLine(), "shown");
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.ReadLine(), "showwindow 1");  // the hidden window was shown by the other task
    first.Signal(SIGTERM);
    EXPECT_EQ(first.ReadLine(), "close");
    EXPECT_EQ(first.ReadLine(), "quit");
    EXPECT_EQ(first.Wait(), 0);
}

TEST_F(TaskProcessTest, ARegisteredMessageBroadcastReachesTheOtherTasksWindow) {
    // A runtime directory too long for a socket address still works.
    runtime_ += "/" + std::string(100, 'r');
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    TaskProcess& server = Start({"first", "Platform_Test_Listener"});
    ASSERT_EQ(server.ReadLine().rfind("first ", 0), 0u);
    TaskProcess& sender = Start({"broadcast", "platformtaskping", "77"});
    const std::string sent = sender.ReadLine();
    ASSERT_EQ(sent.rfind("sent ", 0), 0u);
    const std::string number = sent.substr(5);
    EXPECT_NE(number, "0");
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(server.ReadLine(), "ping " + number + " 77");  // the same number in both tasks

    TaskProcess& poster = Start({"post", "Platform_Test_Listener", "PlatformTaskPing", "5"});
    EXPECT_EQ(poster.ReadLine(), "posted " + number);
    EXPECT_EQ(poster.Wait(), 0);
    EXPECT_EQ(server.ReadLine(), "ping " + number + " 5");
    server.Signal(SIGINT);
    EXPECT_EQ(server.ReadLine(), "close");
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(TaskProcessTest, TwoTasksStartedTogetherEndWithExactlyOneOwner) {
    for (int round = 0; round < 5; ++round) {
        const std::string cls = "Platform_Race_" + std::to_string(round);
        TaskProcess& a = Start({"first", cls});
        TaskProcess& b = Start({"first", cls});
        TaskProcess& c = Start({"first", cls});
        int owners = 0;
        TaskProcess* owner = nullptr;
        for (TaskProcess* t : {&a, &b, &c}) {
            const std::string line = t->ReadLine();
            if (line.rfind("first ", 0) == 0) {
                ++owners;
                owner = t;
            } else {
                EXPECT_TRUE(line == "second" || line == "refused") << line;
            }
        }
        ASSERT_EQ(owners, 1) << "round " << round;
        for (TaskProcess* t : {&a, &b, &c}) {
            if (t != owner) {
                EXPECT_NE(t->Wait(), -1);
            }
        }
        owner->Signal(SIGTERM);
        EXPECT_EQ(owner->ReadUntil("quit"), "quit");
        EXPECT_EQ(owner->Wait(), 0);
    }
}

TEST_F(TaskProcessTest, ADeadTasksWindowIsNotTrusted) {
    TaskProcess& dead = Start({"first", "Platform_Test_Crash"});
    ASSERT_EQ(dead.ReadLine().rfind("first ", 0), 0u);
    dead.Signal(SIGKILL);
    EXPECT_EQ(dead.Wait(), 128 + SIGKILL);
    TaskProcess& next = Start({"first", "Platform_Test_Crash"});
    EXPECT_EQ(next.ReadLine().rfind("first ", 0), 0u);  // the class and the name are free again
    TaskProcess& sender = Start({"broadcast", "PlatformTaskPing", "1"});
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(next.ReadUntil("ping"), "ping " + sender.ReadLine().substr(5) + " 1");
    next.Signal(SIGTERM);
    EXPECT_EQ(next.Wait(), 0);
    // Nothing of the dead task is left in the registry.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(runtime_ + "/dorvane-win"))
        if (e.path().filename().string().find(std::to_string(dead.pid())) != std::string::npos) ++entries;
    EXPECT_EQ(entries, 0);
}

TEST_F(TaskProcessTest, ARegistryOthersCouldReachIsNotUsed) {
    // A registry directory that is not private to the user could be read or fed by others: the task
    // refuses to own a class there rather than trust it.
    const std::string registry = runtime_ + "/dorvane-win";
    ASSERT_EQ(::mkdir(registry.c_str(), 0755), 0);
    TaskProcess& task = Start({"first", "Platform_Test_Open"});
    EXPECT_EQ(task.ReadLine(), "refused");
    EXPECT_EQ(task.Wait(), 3);
    EXPECT_TRUE(std::filesystem::is_empty(registry));
}

TEST_F(TaskProcessTest, ASignalEndsATaskWithoutWindows) {
    TaskProcess& idle = Start({"idle"});
    ASSERT_EQ(idle.ReadLine(), "idle");
    idle.Signal(SIGTERM);
    EXPECT_EQ(idle.ReadLine(), "quit");
    EXPECT_EQ(idle.Wait(), 0);
}

}  // namespace
