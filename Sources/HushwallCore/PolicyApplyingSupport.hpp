#pragma once
// The flow shared by adapters that learn their targets from a provider
// before applying decisions.
#include <atomic>
#include <exception>
#include <memory>

#include "HushwallCore/PolicyDecision.hpp"

namespace hushwall {

// Asks the provider through ask(onTargets), onTargets taking (Targets,
// std::exception_ptr), then runs applyToTargets(targets). The provider may
// answer on any thread; only its first answer counts. The completion gets
// the provider's error, what applyToTargets or ask throws, or nullptr.
template <typename Targets, typename Ask, typename Apply>
void applyWithProvidedTargets(Ask&& ask, Apply applyToTargets, PolicyApplying::Completion completion) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto finish = [completion = std::move(completion)](std::exception_ptr error) {
        if (completion) completion(error);
    };
    auto onTargets = [applyToTargets = std::move(applyToTargets), answered, finish](Targets targets,
                                                                                    std::exception_ptr error) {
        if (answered->exchange(true)) return;
        if (!error) {
            try {
                applyToTargets(targets);
            } catch (...) {
                error = std::current_exception();
            }
        }
        finish(error);
    };
    try {
        ask(onTargets);
    } catch (...) {
        if (!answered->exchange(true)) finish(std::current_exception());
    }
}

}  // namespace hushwall
