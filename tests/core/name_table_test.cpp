// The process-wide name tables: whole texts under stable ids, and a child of
// fork() that never waits for a lock a parent thread held.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/ring/name_table.h"

namespace mervo {
namespace {

TEST(NameTable, SameTextSameIdAndTextsStayWhole) {
    NameTable t;
    const std::string a(3000, 'a');
    const std::string b = a + "b";
    const uint32_t ia = t.intern(a);
    const uint32_t ib = t.intern(b);
    EXPECT_NE(ia, 0u);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(t.intern(a), ia);
    EXPECT_EQ(t.text(ia), a);
    EXPECT_EQ(t.text(ib), b);
    EXPECT_TRUE(t.text(0).empty());
}

// Callers keep the table's copy of a key to compare later keys with: it must
// hold the key's text whether found or added, and stay put as the map grows.
TEST(NameTable, KeptKeyHoldsTheKeyAndStaysPutAsTheTableGrows) {
    NameTable t;
    const std::string key(300, 'k');
    const char* added = nullptr;
    const char* found = nullptr;
    const uint32_t id = t.intern(key, [] { return std::string("readable"); }, &added);
    ASSERT_NE(id, 0u);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(std::string(added), key);
    for (int i = 0; i < 5000; ++i) (void)t.intern("other" + std::to_string(i));  // rehashes the map
    EXPECT_EQ(t.intern(key, [] { return std::string("never asked"); }, &found), id);
    EXPECT_EQ(found, added);
    EXPECT_EQ(std::string(found), key);
    EXPECT_EQ(t.text(id), "readable");
}

// A key interned alone (as a launching thread does) gets its readable form at
// its first read, once, whichever thread reads it first; the key stays readable
// without making it, and an eager intern of the same key finds the same id.
std::atomic<int> g_made{0};
std::string Shout(std::string_view key) {
    g_made.fetch_add(1);
    std::string out(key);
    for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
    return out;
}

TEST(NameTable, KeyInternedAloneIsMadeReadableAtItsFirstReadOnly) {
    NameTable t(&Shout);
    g_made = 0;
    const char* kept = nullptr;
    const uint32_t id = t.internKey("abc", &kept);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(std::string(kept), "abc");
    EXPECT_EQ(t.internKey("abc"), id);
    EXPECT_EQ(t.key(id), "abc");
    EXPECT_EQ(g_made.load(), 0);
    std::string seen[4];
    std::thread readers[4];
    for (int i = 0; i < 4; ++i) readers[i] = std::thread([&, i] { seen[i] = std::string(t.text(id)); });
    for (auto& r : readers) r.join();
    for (const auto& s : seen) EXPECT_EQ(s, "ABC");
    EXPECT_EQ(t.text(id).data(), t.text(id).data());  // one text kept, however many were made
    EXPECT_EQ(t.intern("abc", [] { return std::string("never asked"); }), id);
    EXPECT_EQ(t.text(id), "ABC");
    // Without a readable function a key is its own text.
    NameTable plain;
    const uint32_t p = plain.internKey("xyz");
    EXPECT_EQ(plain.text(p), "xyz");
    EXPECT_EQ(plain.key(p), "xyz");
    EXPECT_TRUE(plain.text(p + 1).empty());
}

// Runs `child` in a fork child bounded by an alarm; its exit status.
int InForkChild(const std::function<int()>& child) {
    // Its alarm: a lock left behind by a thread the child does not have would never open.
    testing::ChildProcess process = testing::ChildProcess::Fork(10);
    if (process.isChild()) _exit(child());
    if (!process.started()) return -1;
    const int status = process.wait(std::chrono::seconds(60));
    if (status == -1 || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

TEST(NameTable, ForkChildInternsOrRefusesButNeverWaits) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtimes do not allow threads around a fork";
#endif
    const uint32_t before = KernelNames().intern("before_fork");
    ASSERT_NE(before, 0u);
    // Nobody inside the table at the fork: the child interns as the parent does.
    EXPECT_EQ(InForkChild([] { return KernelNames().intern("in_a_quiet_child") != 0 ? 0 : 1; }), 0);

    // Another thread inside the table at the fork: the child refuses new names
    // (counted) and still reads the ones it has.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        KernelNames().lock();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        KernelNames().unlock();
    });
    while (!held) std::this_thread::yield();
    const int status = InForkChild([before] {
        const uint64_t refused = KernelNames().refused();
        if (KernelNames().intern("in_the_child") != 0) return 1;
        if (KernelNames().refused() != refused + 1) return 2;
        return KernelNames().text(before) == "before_fork" ? 0 : 3;
    });
    release = true;
    holder.join();
    EXPECT_EQ(status, 0);
    EXPECT_NE(KernelNames().intern("after_fork"), 0u);  // the parent's table is untouched
}

}  // namespace
}  // namespace mervo
