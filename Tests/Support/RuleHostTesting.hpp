#pragma once
// The rule host's error from a call that must fail.
#include <gtest/gtest.h>

#include "HushwallCore/CustomJavaScriptPolicyRuntime.hpp"

namespace hushwall::test {

template <class F>
CustomJavaScriptPolicyRuntimeError ruleHostErrorOf(F&& f) {
    try {
        f();
    } catch (const CustomJavaScriptPolicyRuntimeError& e) {
        return e;
    }
    ADD_FAILURE() << "no CustomJavaScriptPolicyRuntimeError";
    return CustomJavaScriptPolicyRuntimeError::invalidResult();
}

}  // namespace hushwall::test
