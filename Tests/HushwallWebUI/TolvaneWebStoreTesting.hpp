/*
 * Gives tests a file writer and a fixture with the paths and log text to check a store against.
 */
#pragma once
// A TolvaneWebStore on a shared store in a temporary directory, over the
// system's files (failing on request) and a manual clock, for the
// TolvaneWebStore*Tests.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <fstream>
#include <map>
#include <thread>

#include "HushwallCore/ChromeExtensionImport.hpp"
#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Support/OtherAccountChild.hpp"
#include "Support/ReadCalls.hpp"
#include "Support/StoreFileTesting.hpp"
#include "Support/TempDir.hpp"

namespace hushwall::test {

namespace fs = std::filesystem;

inline void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Truncates an existing file in place; the temporary stream closes at the end of the
    // statement, so the bytes are there for the next read.
    std::ofstream(p, std::ios::binary) << text;
}

class WebStoreTest : public ::testing::Test {
protected:
    // The clock starts at 2023-11-14T22:13:20Z, which a plan shows as generatedAt until a test
    // advances it.
    WebStoreTest()
        : base(tmp.path() / "hushwallSuite"),
          files(std::make_shared<test::FailingFileOperations>("write")),
          clock(Instant::fromSeconds(1700000000)),
          store(std::make_shared<SharedAppGroupStore>(base, files), clock) {}

    fs::path doc() const { return base / "web-store.json"; }
    fs::path plan() const { return base / "enforcement-plan.json"; }
    std::string readFailed(const fs::path& p, const std::string& why) const {
        return "[SharedAppGroupStore] readData FAILED for " + p.string() + ": " + why;
    }

    // Declaration order matters: base is built from tmp, and store from base, files and clock.
    test::TempDir tmp;
    fs::path base;
    // Shared with the store, so setting readError or writeError here affects its later file
    // operations.
    std::shared_ptr<test::FailingFileOperations> files;
    ManualClock clock;
    TolvaneWebStore store;
};

}  // namespace hushwall::test
