/*
 * Maps each call-stack text to an id made from its hash, so equal texts share one id, keeps new
 * ids in first-registered order, and looks texts up under a mutex.
 */
#include "core/stack_registry.h"

#include <functional>

namespace mervo {

StackRegistry& StackRegistry::instance() {
    static StackRegistry registry;
    return registry;
}

uint64_t StackRegistry::idOf(const std::string& text) {
    const uint64_t id = std::hash<std::string>{}(text);
    return id != 0 ? id : 1;  // 0 is reserved for "no call stack"
}

uint64_t StackRegistry::registerStack(const std::string& text) {
    const uint64_t id = idOf(text);
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first text stored under an id is kept: a different text with the same hash is not
    // stored and gets that id.
    if (stacks.emplace(id, text).second) order.push_back(id);
    return id;
}

std::optional<std::string> StackRegistry::lookup(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = stacks.find(id);
    if (it == stacks.end()) return std::nullopt;
    return it->second;
}

std::string StackRegistry::textFor(uint64_t id) const {
    if (id == 0) return std::string();
    auto text = lookup(id);
    // An id never registered reads as "unknown".
    return text ? std::move(*text) : std::string("unknown");
}

std::vector<std::string>& getThreadScopeStack() {
    thread_local std::vector<std::string> stack;
    return stack;
}

}  // namespace mervo
