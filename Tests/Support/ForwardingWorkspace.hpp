/*
 * Lets a test stand between the code under test and the workspace that answers it. Each override
 * of the forwarding class hands its arguments to the inner workspace and returns the answer
 * unchanged, so a subclass replaces just the call it cares about. The counting class does so for
 * the listing of running applications: it raises a counter, then goes on to a fake.
 */
#pragma once
// Workspaces for tests that watch or steer one call of another workspace.
#include <atomic>
#include <memory>
#include <utility>

#include "Platform/Desktop/Workspace.hpp"
#include "Support/FakeWorkspace.hpp"

namespace hushwall::test {

// Passes every call on to another workspace; override what the test watches.
class ForwardingWorkspace : public Workspace {
public:
    // The inner workspace is shared, so a test can keep its own pointer to it. It must not be
    // null, as the calls go through it unchecked.
    explicit ForwardingWorkspace(std::shared_ptr<Workspace> inner) : inner_(std::move(inner)) {}

    using Workspace::runningApplications;
    std::vector<RunningApplication> runningApplications() override { return inner_->runningApplications(); }
    std::optional<RunningApplication> frontmostApplication() override { return inner_->frontmostApplication(); }
    std::vector<WorkspaceWindow> windows(const RunningApplication& app) override { return inner_->windows(app); }
    bool hide(const RunningApplication& app) override { return inner_->hide(app); }
    bool terminate(const RunningApplication& app) override { return inner_->terminate(app); }
    bool forceTerminate(const RunningApplication& app) override { return inner_->forceTerminate(app); }
    bool forceTerminateIsSigkill() const override { return inner_->forceTerminateIsSigkill(); }
    bool sendSignal(const RunningApplication& app, int signalNumber) override {
        return inner_->sendSignal(app, signalNumber);
    }
    ObserverToken addObserver(Observer observer) override { return inner_->addObserver(std::move(observer)); }
    void removeObserver(ObserverToken token) override { inner_->removeObserver(token); }
    std::optional<std::string> urlForApplication(const std::string& id) override {
        return inner_->urlForApplication(id);
    }
    bool openApplication(const std::string& id) override { return inner_->openApplication(id); }

private:
    std::shared_ptr<Workspace> inner_;
};

// A fake workspace that counts the listings of the running applications.
class CountingWorkspace final : public ForwardingWorkspace {
public:
    // The base is initialised before fake, so it takes its copy of the pointer before the
    // parameter is moved from; both then hold the same workspace.
    explicit CountingWorkspace(std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>())
        : ForwardingWorkspace(workspace), fake(std::move(workspace)) {}

    const std::shared_ptr<FakeWorkspace> fake;
    // Atomic, so a test may read it while another thread lists.
    std::atomic<int> listings{0};

    using Workspace::runningApplications;
    std::vector<RunningApplication> runningApplications() override {
        ++listings;
        return ForwardingWorkspace::runningApplications();
    }
};

}  // namespace hushwall::test
