/*
 * Checks the client that allows or denies program launches, first as plain decisions and then
 * against the running kernel. The early tests call the error mapping, judge, the identifier lookup
 * and the mount parser directly, which needs no privileges and no started client. The
 * LaunchGuardTest cases start the client with a fanotify mark on one copied program, launch that
 * copy and read the outcome from its exit status. Denials are reported through a callback that is
 * separate from the launch itself, so the fixture collects them under a mutex and tests wait for
 * them. Where fanotify or root is not available, those cases are skipped.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "HushwallMacControl/EndpointSecurityClient.hpp"
#include "Support/TempDir.hpp"

namespace hushwall {
namespace {

using StartError = EndpointSecurityClient::StartError;
using Kind = StartError::Kind;

GuardPolicy policyWith(std::vector<GuardTarget> targets) {
    return GuardPolicy(1, Instant::now(), std::move(targets), {});
}

// The prefix is the identifier plus a dot, so a policy target also covers child identifiers.
GuardTarget target(const std::string& bundleIdentifier, MacEnforcementMode mode,
                   std::optional<std::string> team = std::nullopt, std::vector<std::string> paths = {}) {
    return GuardTarget(bundleIdentifier, {bundleIdentifier + "."}, std::move(team), std::nullopt, std::move(paths), mode,
                       "");
}

// EPERM is the one error whose meaning depends on the user: without root it is a lack of
// privilege, with root a lack of entitlement. Errors without a kind of their own keep their number
// as an internal error.
TEST(LaunchAuthorization, StartErrorsFromInitFailures) {
    struct Case {
        int error;
        bool root;
        StartError expected;
    } cases[] = {
        {EPERM, false, StartError(Kind::notPrivileged)},
        {EPERM, true, StartError(Kind::notEntitled)},
        {EACCES, true, StartError(Kind::notPermitted)},
        {EMFILE, true, StartError(Kind::tooManyClients)},
        {EINVAL, true, StartError::internalError(EINVAL)},
        {ENOSYS, true, StartError::internalError(ENOSYS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(EndpointSecurityClient::startErrorForInitFailure(c.error, c.root), c.expected);
    }
    // The number takes part in comparison for internal errors only; two notPermitted errors are
    // equal whatever number they carry.
    EXPECT_NE(StartError::internalError(1), StartError::internalError(2));
    EXPECT_EQ(StartError(Kind::notPermitted, 5), StartError(Kind::notPermitted, 7));
}

TEST(LaunchAuthorization, JudgementByTheTargetsMode) {
    std::map<std::string, std::string> known = {{"/opt/game/bin/game", "org.example.Game"},
                                                {"/opt/tools/editor", "com.apple.TextEdit"}};
    EndpointSecurityClient::Options options;
    // The lookup stands in for the desktop entry index, and it captures the map by value so it
    // does not depend on this scope.
    options.bundleIdentifierLookup = [known](const std::string& path) -> std::optional<std::string> {
        auto it = known.find(path);
        if (it == known.end()) return std::nullopt;
        return it->second;
    };
    for (MacEnforcementMode mode : MacEnforcementMode::allCases()) {
        SCOPED_TRACE(std::string(mode.rawValue()));
        // The other two targets always ask for forceTerminate, so when their programs are allowed
        // it cannot be due to a mild mode. Only the game's mode varies between passes.
        EndpointSecurityClient client(
            policyWith({target("com.apple.TextEdit", MacEnforcementMode::forceTerminate),
                        target("org.example.Cli", MacEnforcementMode::forceTerminate, "TEAM1", {"/usr/local/bin/cli"}),
                        target("org.example.Game", mode)}),
            {}, options);
        auto game = client.judge("/opt/game/bin/game", std::nullopt, std::nullopt);
        EXPECT_EQ(game.allow, !mode.preventsLaunch());
        EXPECT_EQ(game.bundleIdentifier, std::optional<std::string>("org.example.Game"));

        // Protected identifiers and programs of no application are always allowed.
        EXPECT_TRUE(client.judge("/opt/tools/editor", std::nullopt, std::nullopt).allow);
        // The path and team both match a target, yet the launch is allowed, because the lookup
        // finds no application for this path and the result carries no identifier.
        auto cli = client.judge("/usr/local/bin/cli", "TEAM1", std::nullopt);
        EXPECT_TRUE(cli.allow);
        EXPECT_EQ(cli.bundleIdentifier, std::nullopt);
        EXPECT_TRUE(client.judge(std::nullopt, "TEAM1", std::nullopt).allow);
    }

    EndpointSecurityClient client(policyWith({target("org.example.Game", MacEnforcementMode::suspend)}), {}, options);
    EXPECT_FALSE(client.judge("/opt/game/bin/game", std::nullopt, std::nullopt).allow);
    // An update takes effect on the next judgement of the same client: suspend blocks a launch,
    // switchAway does not.
    client.update(policyWith({target("org.example.Game", MacEnforcementMode::switchAway)}));
    EXPECT_TRUE(client.judge("/opt/game/bin/game", std::nullopt, std::nullopt).allow);
}

TEST(LaunchAuthorization, IdentifierFromTheDesktopEntryIndex) {
    auto entry = [](std::string id, std::string executablePath, bool launcher = false) {
        DesktopEntry e;
        e.id = std::move(id);
        e.executablePath = std::move(executablePath);
        e.executableIsLauncher = launcher;
        return e;
    };
    // The entries cover the ways a lookup can fail to be clear: a launcher such as an interpreter,
    // which many programs share, and one executable claimed by two entries.
    auto index = DesktopEntryIndex::fromEntries({entry("org.example.Game", "/opt/game/bin/game"),
                                                 entry("python-app", "/usr/bin/python3", true),
                                                 entry("one", "/usr/bin/shared"), entry("two", "/usr/bin/shared")});
    // Only an exact, unique, non-launcher path gives an identifier. A different case, as in
    // "Game", finds nothing.
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        {"/opt/game/bin/game", "org.example.Game"},
        {"/opt/game/bin/Game", std::nullopt},
        {"/usr/bin/python3", std::nullopt},
        {"/usr/bin/shared", std::nullopt},
        {"/usr/bin/ls", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(EndpointSecurityClient::bundleIdentifier(c.path, *index), c.expected);
    }
}

TEST(LaunchAuthorization, DefaultMarksAreTheMountsThatCanRunPrograms) {
    // Each line tests one rule: /proc, the cgroup mount and the noexec /dev/shm are dropped, \040
    // becomes a space, the two mounts on /tmp give one mark, and a malformed line is passed over.
    // The option "noexecute" must not be taken for noexec, and the last line counts although it
    // has no newline.
    const char* mountinfo =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "26 24 0:24 / /dev/shm rw,nosuid,nodev,noexec - tmpfs tmpfs rw\n"
        "30 28 0:30 / /home/my\\040files rw,nosuid master:3 - btrfs /dev/vdb rw\n"
        "31 28 0:31 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"
        "32 28 0:32 / /tmp rw,nosuid - tmpfs tmpfs rw\n"
        "33 28 0:33 / /tmp rw - overlay overlay rw\n"
        "broken line\n"
        "34 28 0:34 / /mnt/usb rw,noexecute - vfat /dev/sdb1 rw";
    std::vector<std::string> paths;
    for (const auto& mark : EndpointSecurityClient::executableMounts(mountinfo)) {
        EXPECT_EQ(mark.scope, EndpointSecurityClient::Mark::Scope::mount);
        paths.push_back(mark.path);
    }
    // The order is that of the mount table, with a repeated path kept once.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/home/my files", "/tmp", "/mnt/usb"}));
}

// Runs a program and returns its exit status, or 100 + errno when it could
// not be executed; -1 when it did not finish within ten seconds.
int run(const std::filesystem::path& program) {
    // Two further results are possible: -2 when the fork fails and -3 when the child is ended by a
    // signal.
    pid_t child = fork();
    if (child == 0) {
        const char* path = program.c_str();
        char* const argv[] = {const_cast<char*>(path), nullptr};
        execv(path, argv);
        // _exit leaves without running exit handlers or flushing buffers copied from the parent,
        // which could repeat test output.
        _exit(100 + errno);
    }
    if (child < 0) return -2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Polling without blocking is what makes the deadline work; a launch whose permission event is
    // never answered would otherwise hang the test.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // The killed child is still waited for, so no zombie remains.
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A copy of /bin/true watched through an inode mark on that copy only.
class LaunchGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip during SetUp also keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
        program = dir.path() / "game";
        std::filesystem::copy_file("/bin/true", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        // The lookup below compares paths as text, so symbolic links in the temporary directory
        // are resolved first.
        program = std::filesystem::canonical(program);
        // This run happens before any watch exists. It has to succeed, or a later failure could
        // not be put down to the client.
        if (run(program) != 0) GTEST_SKIP() << "programs cannot be run from " << dir.path();
        // An inode mark confines the permission events to this copy, so other programs on the
        // machine are not held up by the test.
        options.marks = {{program.string(), EndpointSecurityClient::Mark::Scope::inode}};
        std::string watched = program.string();
        options.bundleIdentifierLookup = [watched](const std::string& path) -> std::optional<std::string> {
            if (path == watched) return std::string("org.example.Game");
            return std::nullopt;
        };
    }
    // Starts the client, or skips the test where fanotify is refused.
    bool startOrSkip(EndpointSecurityClient& client) {
        // GTEST_SKIP returns only from the function that contains it. The reason is therefore
        // stored and false returned, and the test body does the skipping.
        try {
            client.start();
            return true;
        } catch (const StartError& error) {
            skipped = error.what();
            return false;
        }
    }
    EndpointSecurityClient::DenyCallback recorder() {
        return [this](const std::optional<std::string>& id, const std::optional<std::string>& path) {
            std::unique_lock guard(mutex);
            // Waiting gives up the mutex, so a test can still lock it to look at the list or lift
            // the hold while a callback is parked here.
            released.wait(guard, [&] { return !holdCallbacks; });
            denials.emplace_back(id.value_or("<none>"), path.value_or("<none>"));
            changed.notify_all();
        };
    }
    bool waitForDenials(size_t count) {
        std::unique_lock guard(mutex);
        // Uses "at least" so that further denials arriving meanwhile do not make the wait miss its
        // goal.
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return denials.size() >= count; });
    }
    static GuardPolicy gamePolicy(MacEnforcementMode mode) {
        return policyWith({target("org.example.Game", mode)});
    }

    test::TempDir dir;
    std::filesystem::path program;
    EndpointSecurityClient::Options options;
    std::string skipped;

    // Clients are locals of the test bodies and are destroyed before these members, which their
    // callbacks use.
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable released;
    bool holdCallbacks = false;
    std::vector<std::pair<std::string, std::string>> denials;
};

// A denied launch makes execv fail with EPERM, which is 1, so run returns 101.
constexpr int kDenied = 100 + EPERM;

TEST_F(LaunchGuardTest, DeniesAndAllowsByPolicyAndStops) {
    EndpointSecurityClient client(gamePolicy(MacEnforcementMode::forceTerminate), recorder(), options);
    if (!startOrSkip(client)) GTEST_SKIP() << "fanotify refused: " << skipped;
    client.start();  // started already: nothing happens
    EXPECT_TRUE(client.isStarted());

    EXPECT_EQ(run(program), kDenied);
    // The launch can return before its denial has been recorded, so the list is read only after
    // this wait.
    ASSERT_TRUE(waitForDenials(1));
    EXPECT_EQ(denials[0], std::make_pair(std::string("org.example.Game"), program.string()));

    // The policy changes while the client is running; no restart is needed for the next launch to
    // follow it.
    client.update(gamePolicy(MacEnforcementMode::hideApplication));
    EXPECT_EQ(run(program), 0);
    client.update(gamePolicy(MacEnforcementMode::preventLaunch));
    EXPECT_EQ(run(program), kDenied);
    ASSERT_TRUE(waitForDenials(2));

    client.stop();
    // A second stop must do nothing, just like the second start above.
    client.stop();
    EXPECT_FALSE(client.isStarted());
    EXPECT_EQ(run(program), 0);

    client.start();
    // The client can be started again after a stop, and it still applies the last policy it was
    // given, preventLaunch.
    EXPECT_EQ(run(program), kDenied);
    ASSERT_TRUE(waitForDenials(3));
    // Three denied launches and two allowed ones leave three entries, so allowed launches are not
    // reported.
    EXPECT_EQ(denials.size(), 3u);
}

TEST_F(LaunchGuardTest, SlowDenyCallbackDoesNotHoldLaunches) {
    // Set before the client starts, when no callback can be reading it yet.
    holdCallbacks = true;
    EndpointSecurityClient client(gamePolicy(MacEnforcementMode::suspend), recorder(), options);
    if (!startOrSkip(client)) GTEST_SKIP() << "fanotify refused: " << skipped;
    EXPECT_EQ(run(program), kDenied);
    // The second launch is answered while the first callback is still held, so the verdict does
    // not wait for the callback. The update that follows gets through as well.
    EXPECT_EQ(run(program), kDenied);
    client.update(gamePolicy(MacEnforcementMode::shieldOnly));
    EXPECT_EQ(run(program), 0);
    {
        std::lock_guard guard(mutex);
        // Still empty under the lock, which proves that the launches above finished before any
        // callback did.
        EXPECT_TRUE(denials.empty());
        holdCallbacks = false;
    }
    released.notify_all();
    // Both held denials must arrive once released; a slow callback delays reports but does not
    // lose them.
    EXPECT_TRUE(waitForDenials(2));
}

TEST_F(LaunchGuardTest, DestroyingTheClientReleasesTheWatch) {
    {
        EndpointSecurityClient client(gamePolicy(MacEnforcementMode::forceTerminate), {}, options);
        if (!startOrSkip(client)) GTEST_SKIP() << "fanotify refused: " << skipped;
        EXPECT_EQ(run(program), kDenied);
    }
    // The client went out of scope without a stop call. If its mark were still in place, this
    // launch would be denied or left hanging.
    EXPECT_EQ(run(program), 0);
}

TEST_F(LaunchGuardTest, MarkThatCannotBeMadeFailsTheStart) {
    // The path does not exist, so there is no inode to mark.
    options.marks = {{(dir.path() / "missing").string(), EndpointSecurityClient::Mark::Scope::inode}};
    EndpointSecurityClient client(gamePolicy(MacEnforcementMode::forceTerminate), {}, options);
    try {
        client.start();
        FAIL() << "started";
    } catch (const StartError& error) {
        // Only subscribeFailed concerns the mark. Any other kind means fanotify itself was
        // refused, and the case cannot be tried here.
        if (error.kind != Kind::subscribeFailed) GTEST_SKIP() << "fanotify refused: " << error.what();
    }
    // A failed start must leave the client stopped and the launch below unaffected.
    EXPECT_FALSE(client.isStarted());
    EXPECT_EQ(run(program), 0);
}

}  // namespace
}  // namespace hushwall
