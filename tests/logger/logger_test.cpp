// Logger fan-out: render once, deliver to every sink in order, survive failing sinks.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "logger/log_files.h"

namespace mervo {
namespace {

// One observed write: which sink got it, on which channel, and the text. The defaulted == lets a
// test compare a whole vector of deliveries, order included, in one EXPECT_EQ.
struct Delivery {
    int sink;
    Channel channel;
    std::string line;
    bool operator==(const Delivery&) const = default;
};

// Record kept outside the sinks. The logger owns its sinks and destroys them on close, so the test
// reads what they saw from here. events holds close and destroy marks in the order they happened.
struct Journal {
    std::vector<Delivery> deliveries;
    std::vector<std::string> events;  // "close N", "destroy N"
};

// Sink that reports every call into a shared Journal, tagged with its id, so tests can check
// delivery order across sinks and the close-then-destroy sequence.
class RecordingSink : public ILogSink {
public:
    RecordingSink(int id, Journal& journal) : id_(id), journal_(journal) {}
    // Marks destruction, so a test can tell that a sink was both closed and freed, and in which
    // order.
    ~RecordingSink() override { journal_.events.push_back("destroy " + std::to_string(id_)); }
    void write(Channel channel, std::string_view line) override {
        // The text is copied into a std::string so the record holds its own text after write
        // returns.
        journal_.deliveries.push_back({id_, channel, std::string(line)});
    }
    // A close mark is recorded apart from the destroy mark, so the close-before-destroy order can
    // be checked.
    void close() override { journal_.events.push_back("close " + std::to_string(id_)); }

private:
    int id_;
    Journal& journal_;
};

// Sink whose every call throws. The flag picks a std::exception or a plain int, so both a standard
// and a non-standard exception reach the logger. It records nothing, so only RecordingSink entries
// appear in the journal.
class ThrowingSink : public ILogSink {
public:
    explicit ThrowingSink(bool std_exception) : std_(std_exception) {}
    void write(Channel, std::string_view) override {
        if (std_) throw std::runtime_error("sink broke");
        throw 42;
    }
    void close() override { throw std::runtime_error("close broke"); }

private:
    bool std_;
};

// Line that counts how often the logger calls buildJson and channel. Both are const overrides, so
// the counters are mutable. Tests use them to prove rendering happens once per write, whatever the
// number of sinks.
class CountingLine : public IJsonSerializable {
public:
    CountingLine(std::string text, Channel channel) : text_(std::move(text)), channel_(channel) {}
    std::string buildJson() const override {
        ++builds;
        return text_;
    }
    Channel channel() const override {
        ++channels;
        return channel_;
    }
    mutable int builds = 0;
    mutable int channels = 0;

private:
    std::string text_;
    Channel channel_;
};

TEST(Logger, RendersOnceAndDeliversToSinksInOrder) {
    Journal j;
    Logger logger;
    logger.addSink(std::make_unique<RecordingSink>(1, j));
    // The expected list below names only sinks 1 and 2, so a null sink must add no delivery and
    // must not shift the order.
    logger.addSink(nullptr);  // ignored
    logger.addSink(std::make_unique<RecordingSink>(2, j));

    CountingLine all(R"({"type":"x"})", Channel::All);
    logger.write(all);
    CountingLine scope(R"({"type":"y"})", Channel::Scope);
    logger.write(scope);

    // Two sinks received the line, but it was built and asked for its channel only once.
    EXPECT_EQ(all.builds, 1);
    EXPECT_EQ(all.channels, 1);
    const std::vector<Delivery> expected = {{1, Channel::All, R"({"type":"x"})"},
                                            {2, Channel::All, R"({"type":"x"})"},
                                            {1, Channel::Scope, R"({"type":"y"})"},
                                            {2, Channel::Scope, R"({"type":"y"})"}};
    EXPECT_EQ(j.deliveries, expected);
}

TEST(Logger, RendersEvenWithoutSinksAndDropsEmptyLines) {
    Journal j;  // outlives the logger, whose sinks report into it
    Logger logger;
    CountingLine line("{}", Channel::Device);
    logger.write(line);
    // With no sinks at all, the line is still built and its channel still read.
    EXPECT_EQ(line.builds, 1);
    EXPECT_EQ(line.channels, 1);

    logger.addSink(std::make_unique<RecordingSink>(1, j));
    CountingLine empty("", Channel::System);  // e.g. a batch without rows
    // The empty line is rendered (one build) but reaches no sink.
    logger.write(empty);
    EXPECT_EQ(empty.builds, 1);
    EXPECT_EQ(empty.channels, 1);
    EXPECT_TRUE(j.deliveries.empty());
}

TEST(Logger, ThrowingSinkDoesNotStopTheWriterOrLaterSinks) {
    Journal j;
    Logger logger;
    logger.addSink(std::make_unique<ThrowingSink>(true));
    logger.addSink(std::make_unique<ThrowingSink>(false));
    logger.addSink(std::make_unique<RecordingSink>(3, j));

    CountingLine line("{\"a\":1}", Channel::Device);
    // The first sink throws a std::exception and the second an int. Writing twice shows that
    // neither leaves the logger unable to deliver the next line.
    EXPECT_NO_THROW(logger.write(line));
    EXPECT_NO_THROW(logger.write(line));
    // One delivery per write, both from sink 3, the only sink that records.
    ASSERT_EQ(j.deliveries.size(), 2u);
    EXPECT_EQ(j.deliveries[1].sink, 3);
    // close keeps going past a sink whose close throws, and destroys them all.
    EXPECT_NO_THROW(logger.close());
    // Only sink 3 leaves marks, because ThrowingSink records nothing. The expected order shows its
    // close came before its destruction.
    EXPECT_EQ(j.events, (std::vector<std::string>{"close 3", "destroy 3"}));
}

TEST(Logger, CloseAndReopenLifecycle) {
    Journal j;
    Logger logger;
    logger.addSink(std::make_unique<RecordingSink>(1, j));
    logger.addSink(std::make_unique<RecordingSink>(2, j));
    logger.close();
    logger.close();  // second close finds nothing
    // Every close comes before any destruction, and both run in the order the sinks were added.
    EXPECT_EQ(j.events, (std::vector<std::string>{"close 1", "close 2", "destroy 1", "destroy 2"}));

    // After close the logger still renders but delivers nowhere.
    CountingLine line("{}", Channel::Device);
    logger.write(line);
    EXPECT_EQ(line.builds, 1);
    EXPECT_TRUE(j.deliveries.empty());

    // open with an empty base path drops added sinks and reports false.
    j.events.clear();
    logger.addSink(std::make_unique<RecordingSink>(3, j));
    Logger::Options none;
    // A default Options has an empty base_path (see OptionDefaults), so open fails.
    EXPECT_FALSE(logger.open(none));
    EXPECT_EQ(j.events, (std::vector<std::string>{"close 3", "destroy 3"}));
    logger.write(line);
    EXPECT_TRUE(j.deliveries.empty());
}

TEST(Logger, OptionDefaults) {
    Logger::Options o;
    EXPECT_EQ(o.base_path, "");
    // The default limit is 64 * 1024 * 1024 bytes, that is 64 MiB per file.
    EXPECT_EQ(o.max_file_bytes, 67108864u);
    EXPECT_EQ(o.max_rotated_files, 100u);
    EXPECT_TRUE(o.compress);
    EXPECT_FALSE(o.flush_logs_always);
    EXPECT_EQ(o.system_sample_rate_ms, 0);
}

// With a real base path, open is expected to set up file output under it, on top of any sinks
// added after open.
TEST(Logger, OpenWritesThroughTheFileSinkBeforeAddedSinks) {
    testing::TempDir dir;
    Journal j;
    Logger logger;
    logger.addSink(std::make_unique<RecordingSink>(9, j));  // dropped by open
    Logger::Options o;
    o.base_path = dir.file("run.log");
    ASSERT_TRUE(logger.open(o));
    EXPECT_EQ(logger.options().base_path, o.base_path);
    logger.addSink(std::make_unique<RecordingSink>(1, j));

    CountingLine line(R"({"type":"job_start"})", Channel::All);
    logger.write(line);
    logger.close();

    // A Channel::All line lands in each of the three channel files named run.<channel>.log beside
    // the base path, followed by one newline.
    for (const char* ch : {"device", "scope", "system"}) {
        EXPECT_EQ(testing::readFile(dir.file(std::string("run.") + ch + ".log")),
                  "{\"type\":\"job_start\"}\n")
            << ch;
    }
    // Sink 9 was dropped by open, so only sink 1, added afterwards, recorded the line.
    ASSERT_EQ(j.deliveries.size(), 1u);
    EXPECT_EQ(j.deliveries[0].sink, 1);
}

}  // namespace
}  // namespace mervo
