/*
 * Pins down the edge behaviour of the foundation helpers: JSON decoding, writing and bounded
 * parsing, Unicode text, instants and calendars, UUIDs, log capture, XDG directories and file
 * access. Many tests run a table of inputs through one function and print the input on a mismatch,
 * so a new edge case is usually one more row. The directory and file tests work on real files in a
 * temporary directory of their own, since modes, links and owners are what they check. Two tests
 * change state of the whole process, the locale and TZ, and put it back before they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>

#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Instant.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Log.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Foundation/XdgPaths.hpp"
#include "Support/TempDir.hpp"

using namespace hushwall;
using json::Json;

TEST(JsonStrict, WholeNumbers) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    // What counts is the value, not the spelling: 4.0 and 4e0 are whole, 4.5 is not. The two int64
    // limits must come through exactly, while 9223372036854775808, one past the maximum, is
    // refused rather than wrapped or rounded. Strings and booleans are not converted to numbers.
    const Case cases[] = {
        {"4", 4},
        {"4.0", 4},
        {"4e0", 4},
        {"-7", -7},
        {"4.5", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"\"4\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        Json v = Json::parse(c.text);
        if (c.expected) {
            EXPECT_EQ(json::asInt64(v, "n"), *c.expected) << c.text;
        } else {
            EXPECT_THROW(json::asInt64(v, "n"), json::DecodingError) << c.text;
        }
    }
}

TEST(JsonStrict, RequiredAndOptionalMembers) {
    Json o = Json::parse(R"({"a":"x","n":null,"b":true})");
    EXPECT_EQ(json::requireString(o, "a"), "x");
    EXPECT_THROW(json::requireString(o, "n"), json::DecodingError);
    EXPECT_THROW(json::requireString(o, "missing"), json::DecodingError);
    EXPECT_THROW(json::requireString(o, "b"), json::DecodingError);
    // For an optional member, null and absent both read as no value, but a wrong type still
    // throws, so bad input is not mistaken for a missing setting.
    EXPECT_FALSE(json::optionalString(o, "n").has_value());
    EXPECT_FALSE(json::optionalString(o, "missing").has_value());
    EXPECT_THROW(json::optionalString(o, "b"), json::DecodingError);
    // Asking an array for a named member is a decoding error too, not a lookup that finds nothing.
    EXPECT_THROW(json::requireBool(Json::array(), "a"), json::DecodingError);
}

TEST(JsonLoose, KindsAndSaturation) {
    // Here "u" is 2^64-1, above INT64_MAX, and "big" and "neg" lie far outside the int64 range on
    // either side.
    Json o = Json::parse(R"({"n":2.9,"t":true,"f":false,"s":"5","big":1e300,"neg":-1e300,"u":18446744073709551615})");
    EXPECT_EQ(json::loose::number(json::loose::member(o, "n")), 2.9);
    // Loose numbers accept booleans as 1 and 0, but not numeric strings such as "5". The reverse
    // is refused below: 2.9 is no boolean.
    EXPECT_EQ(json::loose::number(json::loose::member(o, "t")), 1.0);
    EXPECT_EQ(json::loose::number(json::loose::member(o, "f")), 0.0);
    EXPECT_FALSE(json::loose::number(json::loose::member(o, "s")));
    EXPECT_FALSE(json::loose::number(json::loose::member(o, "missing")));
    // The fraction is cut off, so 2.9 gives 2, and values out of range stop at the nearest int64
    // limit instead of overflowing in the cast.
    EXPECT_EQ(json::loose::wholeNumber(json::loose::member(o, "n")), 2);
    EXPECT_EQ(json::loose::wholeNumber(json::loose::member(o, "big")), INT64_MAX);
    EXPECT_EQ(json::loose::wholeNumber(json::loose::member(o, "neg")), INT64_MIN);
    EXPECT_EQ(json::loose::wholeNumber(json::loose::member(o, "u")), INT64_MAX);
    EXPECT_EQ(json::loose::string(json::loose::member(o, "s")), "5");
    EXPECT_FALSE(json::loose::boolean(json::loose::member(o, "n")));
    EXPECT_EQ(json::loose::member(Json::array(), "n"), nullptr);
    // Half the maximum times 60 would overflow, which is undefined for signed integers; the helper
    // stops at the limit on the side of the true result.
    EXPECT_EQ(json::saturatingMultiply(INT64_MAX / 2, 60), INT64_MAX);
    EXPECT_EQ(json::saturatingMultiply(INT64_MIN / 2, 60), INT64_MIN);
    EXPECT_EQ(json::saturatingAdd(INT64_MAX, 1), INT64_MAX);
}

TEST(JsonWriting, CanonicalForm) {
    Json v = Json::parse(R"({"z":1.0,"a":[2.5,3e0,{"y":null,"b":-0.0}],"m":"\u00e9"})");
    // Canonical form sorts keys at every level, drops the fraction of whole numbers (1.0 becomes
    // 1, 3e0 becomes 3), writes -0.0 as 0 and puts é out as itself, not as an escape. Equal values
    // thus give equal text.
    EXPECT_EQ(json::encodeCanonical(v), R"({"a":[2.5,3,{"b":0,"y":null}],"m":"é","z":1})");
    Json bad = Json::object();
    // JSON has no spelling for NaN or infinity, so both writers throw instead of putting out
    // something else in their place.
    bad["x"] = std::nan("");
    EXPECT_THROW(json::encodeCanonical(bad), json::EncodingError);
    bad["x"] = INFINITY;
    EXPECT_THROW(json::encodeCompact(bad), json::EncodingError);
    // The ordered kind keeps insertion order, so z stays before a. This writer reports an
    // unwritable value as nullopt where the two above throw.
    json::OrderedJson ordered = json::OrderedJson::object();
    ordered["z"] = 1;
    ordered["a"] = INFINITY;
    EXPECT_EQ(json::encodeCompactOrNone(ordered), std::nullopt);
    ordered["a"] = "b";
    EXPECT_EQ(json::encodeCompactOrNone(ordered), R"({"z":1,"a":"b"})");
    // The byte 0xff cannot occur in UTF-8. It is written as U+FFFD (EF BF BD), so the output stays
    // valid and the call does not throw.
    Json invalidUtf8 = std::string("a\xff");
    EXPECT_EQ(json::encodeCanonical(invalidUtf8), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonParse, RefusesMalformedAndTooDeep) {
    EXPECT_TRUE(json::parse(R"({"a":[1,2]})"));
    EXPECT_FALSE(json::parse("{"));
    EXPECT_FALSE(json::parse(""));
    // One level over the limit is refused although the brackets balance; exactly the limit, below,
    // is accepted.
    std::string deep(json::kMaxParseDepth + 1, '[');
    deep += std::string(json::kMaxParseDepth + 1, ']');
    EXPECT_FALSE(json::parse(deep));
    std::string ok(json::kMaxParseDepth, '[');
    ok += std::string(json::kMaxParseDepth, ']');
    EXPECT_TRUE(json::parse(ok));
    // Brackets inside strings do not count.
    EXPECT_TRUE(json::parse("\"" + std::string(1000, '[') + "\"", 4));
}

TEST(JsonParse, EndOfStringLiteral) {
    struct Case {
        std::string_view text;
        // Index just past the closing quote, so "abc" with its quotes gives 5. When no quote
        // closes the string it is the length of the text, also after a trailing backslash, which
        // must not carry the scan beyond the end.
        size_t expected;
    };
    const Case cases[] = {
        {R"("abc" x)", 5},
        {R"("a\"b" x)", 6},  // an escaped quote does not close
        {R"("a\\" x)", 5},  // an escaped backslash does not escape the quote
        {R"("never closed)", 13},
        {R"("ends in \)", 10},
    };
    for (const auto& c : cases) EXPECT_EQ(json::endOfStringLiteral(c.text, 0), c.expected) << c.text;
    // Brackets after an escaped quote are still inside the string; those outside count.
    EXPECT_TRUE(json::parse(R"(["\"[[[["])", 1));
    // Three brackets stand outside the string, one more than the 2 allowed. The ] after the
    // escaped quote is text; counting it as a close would upset the depth.
    EXPECT_FALSE(json::parse(R"([[["\"]"]]])", 2));
}

TEST(JsonParse, BoundedParseStopsAtTheFirstBoundPassed) {
    json::InputBounds bounds;
    // The limits are small and set so that a refused row passes one of them: an object with four
    // keys, an array with five elements, a string of six bytes.
    bounds.maxDepth = 3;
    bounds.maxKeysPerObject = 3;
    bounds.maxElementsPerArray = 4;
    // Containers count as values: the outer array, two inner ones and eight numbers make 11,
    // within 12. Adding [1] brings two more, 13, and is refused although its arrays are short
    // enough.
    bounds.maxNodes = 12;
    bounds.maxStringBytes = 5;
    using Outcome = json::BoundedParse::Outcome;
    struct Case {
        const char* text;
        Outcome outcome;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2,"c":3})", Outcome::ok},
        {R"({"a":1,"b":2,"c":3,"d":4})", Outcome::overBounds},
        {R"({"a":1,"a":2,"a":3,"a":4})", Outcome::overBounds},  // repeated keys count
        {R"([1,2,3,4])", Outcome::ok},
        {R"([1,2,3,4,5])", Outcome::overBounds},
        {R"([[1,2,3,4],[1,2,3,4]])", Outcome::ok},  // 11 values
        {R"([[1,2,3,4],[1,2,3,4],[1]])", Outcome::overBounds},
        {R"(["12345",{"abcde":0}])", Outcome::ok},
        {R"(["123456"])", Outcome::overBounds},
        {R"({"abcdef":0})", Outcome::overBounds},
        {R"([[[1]]])", Outcome::ok},
        {R"([[[[1]]]])", Outcome::malformed},  // too deep reads as not JSON
        {R"({"a":)", Outcome::malformed},
        {R"([1,2,3,4,5)", Outcome::overBounds},  // stopped before the end was seen
    };
    for (const auto& c : cases) {
        auto parsed = json::parseOrderedBounded(c.text, bounds);
        EXPECT_EQ(parsed.outcome, c.outcome) << c.text;
        // A value is handed out only with ok, so a caller cannot pick up a half-built tree from a
        // refused text.
        EXPECT_EQ(parsed.value.has_value(), c.outcome == Outcome::ok) << c.text;
    }
    // The order of keys is kept, the last of repeated keys wins.
    auto parsed = json::parseOrderedBounded(R"({"b":1,"a":2,"b":3})", bounds);
    ASSERT_TRUE(parsed.value);
    // The repeated b keeps its first place but takes the later value 3.
    EXPECT_EQ(parsed.value->dump(), R"({"b":3,"a":2})");
}

TEST(JsonNumbers, IndependentOfLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because the string setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved = previous ? previous : "C";
    // Either locale writes a decimal comma, which is what the test needs. If both calls fail the
    // locale is unchanged, so skipping leaves nothing to restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no comma-decimal locale installed";
    }
    Json v = Json::parse("{\"x\":2.5}");
    // Number code that followed the C locale would write 2,5 here, which is not JSON.
    EXPECT_EQ(json::encodeCanonical(v), "{\"x\":2.5}");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(UnicodeText, CanonicalEquivalence) {
    const std::string composed = "caf\xC3\xA9";    // é as one code point
    const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
    EXPECT_TRUE(text::equal(composed, decomposed));
    EXPECT_EQ(text::nfc(decomposed), composed);
    EXPECT_FALSE(text::equal("cafe", composed));
    EXPECT_FALSE(text::equal("abc", "ABC"));
    EXPECT_EQ(text::nfc("plain"), "plain");
    // Text that is not valid UTF-8 comes back byte for byte; replacing bad bytes is the work of
    // sanitizedUtf8.
    EXPECT_EQ(text::nfc("bad\xff"), "bad\xff");
}

TEST(UnicodeText, TrimCountLower) {
    // Trimming goes beyond ASCII: E2 80 A8 is U+2028, the line separator, and in the next line C2
    // A0 is the no-break space and E3 80 80 the ideographic space. The plain space between x and y
    // stays.
    EXPECT_EQ(text::trimWhitespaceAndNewlines(" \t\n0900\xE2\x80\xA8\r\n"), "0900");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("\xC2\xA0x y\xE3\x80\x80"), "x y");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("   "), "");
    EXPECT_EQ(text::characterCount("0900"), 4u);
    // Counts what a reader sees as characters: e with its combining accent is one, so this gives
    // 4, and CR LF below is one, giving 3. The literal is split because a hex escape would
    // otherwise take the digits 123 into itself.
    EXPECT_EQ(text::characterCount("e\xCC\x81" "123"), 4u);
    EXPECT_EQ(text::characterCount("\r\n12"), 3u);
    EXPECT_EQ(text::lowercased("WWW.Exämple.COM"), "www.exämple.com");
    EXPECT_EQ(text::lowercased("\xC3\x84"), "\xC3\xA4");
    EXPECT_TRUE(text::isValidUtf8("é"));
    // C3 opens a two-byte sequence, so alone at the end it is incomplete.
    EXPECT_FALSE(text::isValidUtf8("\xC3"));
    EXPECT_EQ(text::sanitizedUtf8("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(Instants, Iso8601RoundTrip) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are dropped when formatting: 1700000000.9 is written as second 20, not 21. The
    // parsed text is therefore compared with the floor of the input.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1700000000.9, "2023-11-14T22:13:20Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatIso8601(Instant{c.seconds}), c.text);
        EXPECT_EQ(parseIso8601(c.text)->secondsSince1970, std::floor(c.seconds));
    }
    // Instants beyond the four-digit years stop at the last second of 9999, and NaN becomes the
    // epoch, so formatting yields a well-formed date for these too.
    EXPECT_EQ(formatIso8601(Instant{1e300}), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatIso8601(Instant{std::nan("")}), "1970-01-01T00:00:00Z");
    // The offset is taken off: 23:13:20 at +01:00 is 22:13:20 UTC. Unlike the formatter, the
    // parser keeps a fraction, as the next line shows.
    EXPECT_EQ(parseIso8601("2023-11-14T23:13:20+01:00")->secondsSince1970, 1700000000);
    EXPECT_EQ(parseIso8601("2023-11-14T22:13:20.5Z")->secondsSince1970, 1700000000.5);
    // In turn: a space for the T, no zone, 29 February in a common year, month 13, text after the
    // zone, and nothing at all.
    for (const char* bad : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z",
                            "2023-13-01T00:00:00Z", "2023-11-14T22:13:20Zjunk", ""}) {
        EXPECT_FALSE(parseIso8601(bad)) << bad;
    }
    EXPECT_EQ(Instant::fromEpochMilliseconds(1500).secondsSince1970, 1.5);
}

TEST(Calendars, FixedZoneComponents) {
    // 2024-01-01 was a Monday.
    const Instant newYear{static_cast<double>(daysFromCivil(2024, 1, 1)) * 86400.0};
    FixedZoneCalendar utc;
    // 3661 seconds are one hour, one minute and one second.
    auto c = utc.components(newYear + 3661);
    EXPECT_EQ(c.year, 2024);
    // Weekdays count from Sunday as 1, so Monday is 2.
    EXPECT_EQ(c.weekday, 2);
    EXPECT_EQ(c.hour, 1);
    EXPECT_EQ(c.minute, 1);
    // The offset is in seconds east of UTC; -3600 puts local time an hour behind.
    FixedZoneCalendar west(-3600);
    EXPECT_EQ(west.weekday(newYear), 1);  // still Sunday 23:00
    EXPECT_EQ(west.hour(newYear), 23);
    // Locally it is still 31 December, whose midnight is 01:00 UTC: one day before the new year,
    // plus the hour of offset.
    EXPECT_EQ(west.startOfDay(newYear).secondsSince1970, newYear.secondsSince1970 - 86400 + 3600);
    // Before the epoch the day number must round down; rounding towards zero would put this
    // instant on Thursday, 1 January.
    EXPECT_EQ(utc.weekday(Instant{-1}), 4);  // 1969-12-31, a Wednesday
}

TEST(Calendars, CurrentCalendarFollowsTZ) {
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    // Kept apart from the text, so that a TZ set to nothing is put back as such and an unset one
    // is unset again.
    bool had = getenv("TZ") != nullptr;
    // POSIX-style zone names turn the sign round, hence the minus for a zone east of UTC.
    setenv("TZ", "Etc/GMT-2", 1);  // two hours east of UTC
    tzset();
    // EXPECT rather than ASSERT: a failure must not return before TZ is restored below.
    EXPECT_EQ(CurrentCalendar::shared().hour(Instant{0}), 2);
    if (had) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // The C library reads TZ again here; without this, later tests could still run in the changed
    // zone.
    tzset();
}

TEST(Uuids, CanonicalUpperCaseAndRandom) {
    // The fixed 4 is the version of a random UUID, and the 8, 9, A or B is its variant; lower-case
    // digits do not match.
    std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    auto a = makeUuidString();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, makeUuidString());
}

TEST(LogSink, CaptureAndRestore) {
    {
        LogCapture capture;
        Log::line("[Thing] hello");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Thing] hello"});
        {
            // The newest capture takes the lines while it lives and its end gives them back to the
            // outer one. So "inner" is missing from the outer capture and "after" is in it.
            LogCapture inner;
            Log::line("inner");
            EXPECT_TRUE(inner.contains("inner"));
        }
        Log::line("after");
        EXPECT_TRUE(capture.contains("after"));
        EXPECT_FALSE(capture.contains("inner"));
    }
}

namespace {
// Builds an environment from given values, so no test depends on the variables or home of the user
// running it. The map is copied into the lookup, which can then outlive this call. pwHome stands
// in for the home directory used when HOME gives none, and uid for the user who must own private
// directories.
ProcessEnvironment envWith(std::map<std::string, std::string> vars, std::optional<std::string> pwHome,
                           uid_t uid = geteuid()) {
    return ProcessEnvironment::fixed(
        [vars](const std::string& k) -> std::optional<std::string> {
            auto it = vars.find(k);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        },
        pwHome, uid);
}
}  // namespace

TEST(XdgPlaces, DataAndConfigHome) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::string> pw;
        std::optional<std::string> data;
        std::optional<std::string> config;
    };
    // A relative or empty XDG_DATA_HOME counts as unset and falls back to HOME; an empty or
    // missing HOME falls back to pwHome; with neither there is no path, rather than one relative
    // to the working directory.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/pw", "/d", "/c"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/pw", "/h/.local/share", "/h/.config"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, std::nullopt, "/h/.local/share", "/h/.config"},
        {{}, "/pw", "/pw/.local/share", "/pw/.config"},
        {{{"HOME", ""}}, "/pw", "/pw/.local/share", "/pw/.config"},
        {{}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto env = envWith(c.vars, c.pw);
        auto d = xdg::dataHome(env);
        auto cfg = xdg::configHome(env);
        EXPECT_EQ(d ? std::optional<std::string>(d->string()) : std::nullopt, c.data);
        EXPECT_EQ(cfg ? std::optional<std::string>(cfg->string()) : std::nullopt, c.config);
    }
}

TEST(XdgPlaces, PrivateTemporaryDirectory) {
    test::TempDir tmp;
    auto runtime = tmp.path() / "run";
    mkdir(runtime.c_str(), 0700);
    EXPECT_EQ(xdg::privateTemporaryDirectory(envWith({{"XDG_RUNTIME_DIR", runtime}}, std::nullopt)), runtime);

    // A runtime directory others can write is passed over for our own.
    auto shared = tmp.path() / "shared";
    mkdir(shared.c_str(), 0777);
    // The mode given to mkdir is cut by the umask, commonly to 0755, so the write bits for others
    // have to be set again here.
    chmod(shared.c_str(), 0777);
    auto env = envWith({{"XDG_RUNTIME_DIR", shared}, {"TMPDIR", tmp.path()}}, std::nullopt);
    auto own = tmp.path() / ("hushwall-" + std::to_string(geteuid()));
    EXPECT_EQ(xdg::privateTemporaryDirectory(env), own);
    struct stat st {};
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing directory of another owner, a symlink, or a loose mode is refused.
    EXPECT_FALSE(xdg::privateTemporaryDirectory(envWith({{"TMPDIR", tmp.path()}}, std::nullopt, geteuid() + 1)));
    // A directory with too wide a mode is refused as it stands, not tightened and then used.
    chmod(own.c_str(), 0770);
    EXPECT_FALSE(xdg::privateTemporaryDirectory(env));
    rmdir(own.c_str());
    // The link leads to the 0700 directory accepted at the start, so only its being a link can
    // cause the refusal.
    symlink(runtime.c_str(), own.c_str());
    EXPECT_FALSE(xdg::privateTemporaryDirectory(env));
}

TEST(Files, ReadRegularFilesOnly) {
    test::TempDir tmp;
    auto file = tmp.path() / "a.json";
    ASSERT_TRUE(fileio::writeFileAtomically(file, "hello").ok);
    auto r = fileio::readRegularFile(file);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, "hello");
    struct stat st {};
    stat(file.c_str(), &st);
    // Files are written for their owner alone, without the caller asking for it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(fileio::readRegularFile(tmp.path() / "none").status, fileio::ReadStatus::notFound);
    EXPECT_EQ(fileio::readRegularFile(tmp.path()).status, fileio::ReadStatus::notRegularFile);
    auto fifo = tmp.path() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A plain open of a pipe for reading waits for a writer, and there is none: a reader that did
    // so would hang here instead of failing.
    EXPECT_EQ(fileio::readRegularFile(fifo).status, fileio::ReadStatus::notRegularFile);
    // The limit is inclusive: the file holds 5 bytes, so 5 is enough and 4 is too few.
    EXPECT_EQ(fileio::readRegularFile(file, {.maxBytes = 5}).status, fileio::ReadStatus::ok);
    EXPECT_EQ(fileio::readRegularFile(file, {.maxBytes = 4}).status, fileio::ReadStatus::tooLarge);
    auto link = tmp.path() / "link";
    symlink(file.c_str(), link.c_str());
    EXPECT_TRUE(fileio::readRegularFile(link).ok());
    // Links are followed by default. With that turned off, the link itself is judged and is no
    // regular file.
    EXPECT_EQ(fileio::readRegularFile(link, {.followSymlinks = false}).status, fileio::ReadStatus::notRegularFile);
}

TEST(Files, AtomicWriteFailureLeavesNothingBehind) {
    test::TempDir tmp;
    auto dirAtPath = tmp.path() / "taken";
    std::filesystem::create_directory(dirAtPath);
    auto w = fileio::writeFileAtomically(dirAtPath, "x");
    EXPECT_FALSE(w.ok);
    // The new content goes to a temporary file that is then renamed into place. A directory at the
    // target lets the writing succeed and stops only the last step, where a temporary file exists
    // to be cleaned up.
    EXPECT_EQ(w.step, "rename");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    // Only the directory "taken" is left; a second entry would be the forgotten temporary file.
    EXPECT_EQ(entries, 1u);

    auto underFile = tmp.path() / "plain";
    ASSERT_TRUE(fileio::writeFileAtomically(underFile, "x").ok);
    EXPECT_FALSE(fileio::writeFileAtomically(underFile / "child", "x").ok);
    int err = 0;
    EXPECT_FALSE(fileio::ensureDirectory(underFile / "sub", 0700, &err));
    // The caller gets the system's own reason: a regular file stands where a directory is needed.
    EXPECT_EQ(err, ENOTDIR);
    EXPECT_TRUE(fileio::ensureDirectory(tmp.path() / "x" / "y", 0700));
    EXPECT_TRUE(fileio::statPath(tmp.path() / "x" / "y").isDirectory);
}

// Cleaning up after an earlier run that was killed mid-write: only the
// writer's temporary files, of the names asked for, this user's, older
// than the given instant; nothing else in the folder, nothing through a
// link, no deeper than asked; beside a linked file's target too.
TEST(Files, OnlyTheWritersOwnOlderTemporaryFilesAreRemovedAsLeftovers) {
    namespace fs = std::filesystem;
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "suite";
    const fs::path elsewhere = tmp.path() / "synced";
    fs::create_directories(dir / "sub" / "deeper");
    fs::create_directories(elsewhere);
    // File times and the limit passed to the cleanup come from different clocks. Entries are dated
    // a whole hour to either side, so the small gap between the two readings cannot change which
    // are older.
    const auto now = fs::file_time_type::clock::now();
    const auto before = std::chrono::system_clock::now();
    auto make = [&](const fs::path& p, bool old) {
        ASSERT_TRUE(fileio::writeFileAtomically(p, "x").ok);
        fs::last_write_time(p, old ? now - std::chrono::hours(1) : now + std::chrono::hours(1));
    };
    const std::string hex = "0123456789abcdef";
    struct Entry {
        fs::path path;
        bool old;
        bool removed;
    };
    // A leftover is named with a dot, the file's name, a dot, 16 lower-case hex digits and .tmp.
    // The near misses break one part each: no leading dot, upper-case digits, 15 digits, no
    // digits.
    std::vector<Entry> entries = {
        {dir / (".doc.json." + hex + ".tmp"), true, true},
        {dir / (".policy.json." + hex + ".tmp"), true, true},
        {dir / (".doc.json.fedcba9876543210.tmp"), false, false},  // this run's
        {dir / (".notes.json." + hex + ".tmp"), true, false},       // a name not asked for
        {dir / ("doc.json." + hex + ".tmp"), true, false},
        {dir / ".doc.json.0123456789ABCDEF.tmp", true, false},
        {dir / ".doc.json.0123456789abcde.tmp", true, false},
        {dir / ".doc.json.tmp", true, false},
        {dir / "doc.json", true, false},
        {dir / "sub" / (".doc.json." + hex + ".tmp"), true, false},  // deeper than asked
        {elsewhere / (".target.json." + hex + ".tmp"), true, true},   // beside the link's target
        {elsewhere / (".other.json." + hex + ".tmp"), true, false},
    };
    for (const Entry& e : entries) make(e.path, e.old);
    // target.json itself is never made, so the link dangles; the place beside its target must
    // still be found, and there only leftovers of target.json count.
    fs::create_symlink(elsewhere / "target.json", dir / "policy.json");
    // Named like one, though not a regular file of the writer's.
    fs::create_directory(dir / (".doc.json." + std::string("1111111111111111") + ".tmp"));
    make(tmp.path() / "kept.json", true);
    fs::create_symlink(tmp.path() / "kept.json", dir / (".doc.json.2222222222222222.tmp"));
    // Only root may give a file away, so the case of another user's file is added only when the
    // tests run as root.
    if (::geteuid() == 0) {
        const fs::path others = dir / (".doc.json.3333333333333333.tmp");
        make(others, true);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        entries.push_back({others, true, false});
    }

    // The three are those of doc.json and policy.json in the folder and that of target.json beside
    // the link's target.
    EXPECT_EQ(fileio::removeLeftoverTemporaryFiles(dir, {"doc.json", "policy.json"}, before), 3u);
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), !e.removed) << e.path;
    EXPECT_TRUE(fs::is_directory(dir / ".doc.json.1111111111111111.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir / ".doc.json.2222222222222222.tmp"));
    EXPECT_TRUE(fs::exists(tmp.path() / "kept.json"));

    // Any name, one folder deep.
    make(dir / "sub" / "deeper" / (".doc.json." + hex + ".tmp"), true);
    // An empty list of names means any name, and the depth of 1 takes in sub but not sub/deeper.
    EXPECT_EQ(fileio::removeLeftoverTemporaryFiles(dir, {}, before, 1), 2u);  // notes and sub's
    EXPECT_FALSE(fs::exists(dir / (".notes.json." + hex + ".tmp")));
    EXPECT_FALSE(fs::exists(dir / "sub" / (".doc.json." + hex + ".tmp")));
    EXPECT_TRUE(fs::exists(dir / "sub" / "deeper" / (".doc.json." + hex + ".tmp")));
    // A folder that does not exist is no error; there is just nothing to remove.
    EXPECT_EQ(fileio::removeLeftoverTemporaryFiles(tmp.path() / "none", {}, before), 0u);

    const auto started = fileio::processStartTime();
    ASSERT_TRUE(started.has_value());
    EXPECT_LE(*started, std::chrono::system_clock::now());
    // A wide bound that catches a wrong unit or epoch in the computed start time without depending
    // on how long the tests take.
    EXPECT_GT(*started, std::chrono::system_clock::now() - std::chrono::hours(24));
}
