// What this program sets for itself stays out of the programs it launches,
// and what the user set is left as it was.
#include "Platform/Desktop/LaunchEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace hushwall;

namespace {

std::string inLaunchedPrograms(GAppLaunchContext* context, const char* name) {
    char** environment = g_app_launch_context_get_environment(context);
    const char* value = g_environ_getenv(environment, name);
    std::string out = value ? value : "<unset>";
    g_strfreev(environment);
    return out;
}

TEST(LaunchEnvironment, WhatThisProgramSetIsNotPassedOnAndWhatTheUserSetIs) {
    ::unsetenv("HUSHWALL_TEST_OWN");
    ::setenv("HUSHWALL_TEST_USERS", "theirs", 1);
    EXPECT_TRUE(setForThisProgram("HUSHWALL_TEST_OWN", "1"));
    EXPECT_FALSE(setForThisProgram("HUSHWALL_TEST_USERS", "1"));
    EXPECT_STREQ(std::getenv("HUSHWALL_TEST_OWN"), "1");
    EXPECT_STREQ(std::getenv("HUSHWALL_TEST_USERS"), "theirs");
    GAppLaunchContext* context = launchContextForPrograms(nullptr);
    EXPECT_EQ(inLaunchedPrograms(context, "HUSHWALL_TEST_OWN"), "<unset>");
    EXPECT_EQ(inLaunchedPrograms(context, "HUSHWALL_TEST_USERS"), "theirs");
    g_object_unref(context);
}

}  // namespace
