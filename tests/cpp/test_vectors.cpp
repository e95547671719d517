// The reference files, made by an encoder and decoder written apart from this
// project: a reader that only agrees with our own encoder could share its
// misreading of the format, these files cannot. Missing files fail the test.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "support.hpp"

namespace {

// Just enough JSON for the expected results: objects, arrays, integers and
// strings without escapes beyond \" and \\.
// A member of an object. Not a std::pair: clang 14 with libstdc++ wants a
// pair's types complete where the variant below is declared.
struct json_member;

// Holds one parsed JSON value as exactly one of four kinds; integer() and string() throw
// std::bad_variant_access when the value holds another kind.
struct json {
    using object = std::vector<json_member>;  // in file order
    using array = std::vector<json>;
    // There is no kind for floats, booleans or null: such text reaches std::stoll in value() and
    // fails there.
    std::variant<std::int64_t, std::string, array, object> value;

    const json& operator[](const std::string& key) const;
    bool has(const std::string& key) const;
    std::int64_t integer() const { return std::get<std::int64_t>(value); }
    const std::string& string() const { return std::get<std::string>(value); }
};

struct json_member {
    std::string key;
    json value;
};

// Scans the members in file order and returns the first with the key, so a duplicated key yields
// its first value; a missing key throws std::out_of_range, and a non-object throws
// std::bad_variant_access.
const json& json::operator[](const std::string& key) const {
    for (const auto& [k, v] : std::get<object>(value)) {
        if (k == key) return v;
    }
    throw std::out_of_range("no key " + key);
}

// The same scan as operator[], but it answers false for a missing key instead of throwing.
bool json::has(const std::string& key) const {
    const auto& o = std::get<object>(value);
    return std::any_of(o.begin(), o.end(), [&](const auto& kv) { return kv.key == key; });
}

// A recursive-descent parser over a private copy of the text; at_ is the index of the next unread
// character, and each failure reports it.
class json_parser {
public:
    explicit json_parser(std::string text) : text_(std::move(text)) {}

    // Accepts one value followed only by whitespace. For "1 2", value() stops at 1, skip_space
    // moves at_ to 2, and the call fails with "trailing characters at 2".
    json parse() {
        json j = value();
        skip_space();
        if (at_ != text_.size()) fail("trailing characters");
        return j;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(at_));
    }
    void skip_space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Peeks at the next non-space character without consuming it, so callers advance at_
    // themselves once they accept it.
    char next() {
        skip_space();
        if (at_ == text_.size()) fail("unexpected end");
        return text_[at_];
    }
    void expect(char c) {
        if (next() != c) fail("unexpected character");
        ++at_;
    }
    std::string string() {
        expect('"');
        std::string s;
        while (at_ < text_.size() && text_[at_] != '"') {
            if (text_[at_] == '\\') ++at_;
            s += text_.at(at_++);
        }
        expect('"');
        return s;
    }
    json value() {
        const char c = next();
        if (c == '{') {
            ++at_;
            json::object o;
            // Before every member but the first there must be a comma. A trailing comma, as in
            // {"a":1,}, makes string() meet '}' where it expects '"', and parsing fails.
            while (next() != '}') {
                if (!o.empty()) expect(',');
                std::string key = string();
                expect(':');
                o.push_back({std::move(key), value()});
            }
            ++at_;
            return {std::move(o)};
        }
        if (c == '[') {
            ++at_;
            json::array a;
            while (next() != ']') {
                if (!a.empty()) expect(',');
                a.push_back(value());
            }
            ++at_;
            return {std::move(a)};
        }
        if (c == '"') return {string()};
        // std::stoll takes an optional sign and the digits and reports how many characters it
        // used. For 1.5 it reads 1 and leaves ".5" to fail at the caller's next expect. Text such
        // as true throws std::invalid_argument.
        std::size_t used = 0;
        const std::int64_t n = std::stoll(text_.substr(at_), &used);
        at_ += used;
        return {n};
    }

    std::string text_;
    std::size_t at_ = 0;
};

// A file that cannot be opened yields empty text, which fails as "unexpected end at 0".
json load_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return json_parser(text.str()).parse();
}

// The Python exception each of the library's errors becomes in libqev.
std::string python_name(const qev::error& e) {
    // The casts are tried in this order and the first match decides. Any other error gives the
    // implementation's type name, so a mismatch shows which type was thrown.
    if (dynamic_cast<const qev::truncated_file*>(&e)) return "EOFError";
    if (dynamic_cast<const qev::invalid_file*>(&e)) return "ValueError";
    if (dynamic_cast<const qev::unallocatable_lut*>(&e)) return "MemoryError";
    return typeid(e).name();
}

// A missing folder yields an empty list, which the test reports as a failure. Sorting makes the
// files run in the same order every time.
std::vector<std::filesystem::path> vector_files() {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::is_directory(qevtest::vectors_dir())) return files;
    for (const auto& entry : std::filesystem::directory_iterator(qevtest::vectors_dir())) {
        if (entry.path().extension() == ".qev") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class reference_vectors : public ::testing::TestWithParam<qev::kernel> {};

TEST_P(reference_vectors, read_as_their_expected_results_say) {
    const std::vector<std::filesystem::path> files = vector_files();
    ASSERT_FALSE(files.empty()) << "no reference files (*.qev) in '"
                                << qevtest::vectors_dir().string()
                                << "': configure with -DQEV_VECTORS_DIR=<folder>";
    for (const std::filesystem::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::filesystem::path expected_file = file;
        expected_file.replace_extension(".json");
        ASSERT_TRUE(std::filesystem::is_regular_file(expected_file))
            << "no expected result beside it";
        const json expected = load_json(expected_file);

        qev::reader image = qev::reader::open(qevtest::name(file).c_str(), {.decoder = GetParam()});
        // An expected error requires read_all to throw qev::error with both the Python name and
        // the message given. continue skips the header and pixel checks for that file.
        if (expected.has("error")) {
            try {
                qevtest::read_all(image);
                ADD_FAILURE() << "read without error; expected " << expected["error"].string();
            } catch (const qev::error& e) {
                EXPECT_EQ(python_name(e), expected["error"].string());
                EXPECT_EQ(e.what(), expected["message"].string());
            }
            continue;
        }

        const qevtest::decoded got = qevtest::read_all(image);
        const json& h = expected["header"];
        // Compared by position, so the JSON must give both these names and this order.
        const std::vector<std::pair<std::string, std::int32_t>> fields = {
            {"version", got.hdr.version},
            {"width", got.hdr.width},
            {"height", got.hdr.height},
            {"bits_per_pixel", got.hdr.bits_per_pixel},
            {"bytes_per_pixel", got.hdr.bytes_per_pixel},
            {"compressed", got.hdr.compressed}};
        const auto& expected_fields = std::get<json::object>(h.value);
        // Asserted first, so the indexing below stays within both lists.
        ASSERT_EQ(expected_fields.size(), fields.size());
        for (std::size_t f = 0; f < fields.size(); ++f) {
            // qev::header keeps the file's order of the fields.
            EXPECT_EQ(expected_fields[f].key, fields[f].first);
            EXPECT_EQ(expected_fields[f].value.integer(), fields[f].second) << fields[f].first;
        }
        // The first entry is the height and the second the width.
        const auto& shape = std::get<json::array>(expected["shape"].value);
        ASSERT_EQ(shape.size(), 2u);
        EXPECT_EQ(shape[0].integer(), got.hdr.height);
        EXPECT_EQ(shape[1].integer(), got.hdr.width);

        std::vector<std::int32_t> pixels;
        for (const json& p : std::get<json::array>(expected["pixels"].value)) {
            pixels.push_back(static_cast<std::int32_t>(p.integer()));
        }
        EXPECT_EQ(got.pixels, pixels);
    }
}

// Every reference file is read once with each kernel, and each instance is named by its kernel.
INSTANTIATE_TEST_SUITE_P(kernels, reference_vectors, ::testing::ValuesIn(qevtest::all_kernels),
                         [](const auto& test) { return qevtest::name_of(test.param); });

} // namespace
