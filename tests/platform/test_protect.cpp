#include "platform/protect.h"
#include "scratch_folder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace tolvane::platform;
namespace fs = std::filesystem;

constexpr std::string_view description = "Velk Tolvane";
constexpr std::string_view token = "Zm9vYmFyLWJhei1xdXV4LXRva2VuLTQzLWNoYXJzXw";

// Sets an environment variable (or unsets it, with no value) for one test.
class Variable {
public:
    Variable(const char* name, std::optional<std::string> value)
        : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Variable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class ProtectTest : public velk_test::ScratchFolderTest {
protected:
    fs::path key_file(const char* user = "alice") const {
        return root_ / user / ".config" / "Velk" / "session.key";
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
};

TEST_F(ProtectTest, RoundTripMakesOnePrivateKey) {
    const fs::path key = key_file();
    const std::vector<std::uint8_t> first = protect_token(token, description, key);
    // The format byte, a 12-byte nonce, the text and a 16-byte tag, and never the text itself.
    ASSERT_EQ(first.size(), 1 + 12 + token.size() + 16);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(std::string(first.begin(), first.end()).find(token), std::string::npos);

    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(mode_of(key), 0600u);
    // The folders the key needed are the user's alone; nothing else is left beside the key.
    EXPECT_EQ(mode_of(key.parent_path()), 0700u);
    EXPECT_EQ(mode_of(key.parent_path().parent_path()), 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), {}), 1);

    const std::string key_bytes = velk_test::read_text(key);
    const std::vector<std::uint8_t> second = protect_token(token, description, key);
    EXPECT_EQ(velk_test::read_text(key), key_bytes);
    EXPECT_NE(first, second); // a fresh nonce every time
    EXPECT_EQ(unprotect_token(first, description, key).view(), token);
    EXPECT_EQ(unprotect_token(second, description, key).view(), token);
    EXPECT_EQ(unprotect_token(protect_token("", description, key), description, key).size(), 0u);
}

TEST_F(ProtectTest, AnotherUsersKeyCannotOpen) {
    const std::vector<std::uint8_t> sealed = protect_token(token, description, key_file("alice"));
    (void)protect_token("bob's own", description, key_file("bob"));
    EXPECT_THROW((void)unprotect_token(sealed, description, key_file("bob")), std::runtime_error);
    EXPECT_EQ(unprotect_token(sealed, description, key_file("alice")).view(), token);
}

TEST_F(ProtectTest, OpeningNeverMakesAKey) {
    const std::vector<std::uint8_t> sealed = protect_token(token, description, key_file("alice"));
    EXPECT_THROW((void)unprotect_token(sealed, description, key_file("carol")), std::runtime_error);
    EXPECT_FALSE(fs::exists(key_file("carol")));
}

struct Damage {
    const char* name;
    std::size_t offset; // from the start; counted from the end when from_end
    bool from_end;
    bool truncate;
};

class ProtectDamageTest : public ProtectTest, public testing::WithParamInterface<Damage> {};

TEST_P(ProtectDamageTest, DamagedBytesAreRefused) {
    const Damage damage = GetParam();
    std::vector<std::uint8_t> sealed = protect_token(token, description, key_file());
    const std::size_t at = damage.from_end ? sealed.size() - 1 - damage.offset : damage.offset;
    if (damage.truncate)
        sealed.resize(at);
    else
        sealed[at] ^= 0x01;
    EXPECT_THROW((void)unprotect_token(sealed, description, key_file()), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ProtectDamageTest,
    testing::Values(Damage{"format", 0, false, false}, Damage{"nonce", 5, false, false},
                    Damage{"text", 13, false, false}, Damage{"tag", 0, true, false},
                    Damage{"tag_cut", 0, true, true},
                    Damage{"shorter_than_overhead", 28, false, true},
                    Damage{"empty", 0, false, true}),
    [](const testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

TEST_F(ProtectTest, DescriptionIsBound) {
    const std::vector<std::uint8_t> sealed = protect_token(token, description, key_file());
    EXPECT_THROW((void)unprotect_token(sealed, "Velk Tolvane ", key_file()), std::runtime_error);
    EXPECT_THROW((void)unprotect_token(sealed, "", key_file()), std::runtime_error);
}

TEST_F(ProtectTest, KeyOthersMayReadIsRefusedAndKept) {
    const fs::path key = key_file();
    const std::vector<std::uint8_t> sealed = protect_token(token, description, key);
    const std::string key_bytes = velk_test::read_text(key);
    fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
    EXPECT_THROW((void)unprotect_token(sealed, description, key), std::runtime_error);
    EXPECT_THROW((void)protect_token(token, description, key), std::runtime_error);
    EXPECT_EQ(velk_test::read_text(key), key_bytes);
}

TEST_F(ProtectTest, KeyOfWrongSizeOrKindIsRefusedAndKept) {
    const fs::path key = key_file();
    fs::create_directories(key.parent_path());
    velk_test::write_text(key, "short");
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_THROW((void)protect_token(token, description, key), std::runtime_error);
    EXPECT_EQ(velk_test::read_text(key), "short");

    // A link to a key elsewhere is not a key of this user's folder.
    const fs::path elsewhere = key_file("other");
    (void)protect_token(token, description, elsewhere);
    fs::remove(key);
    fs::create_symlink(elsewhere, key);
    EXPECT_THROW((void)protect_token(token, description, key), std::runtime_error);
}

TEST_F(ProtectTest, RacingFirstUsesShareOneKey) {
    const fs::path key = key_file();
    constexpr int racers = 8;
    std::vector<std::vector<std::uint8_t>> sealed(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i)
        threads.emplace_back([&, i] { sealed[i] = protect_token(token, description, key); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::vector<std::uint8_t>& bytes : sealed)
        EXPECT_EQ(unprotect_token(bytes, description, key).view(), token);
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), {}), 1);
}

TEST_F(ProtectTest, UserKeyFileFollowsTheConfigFolder) {
    {
        const Variable config("XDG_CONFIG_HOME", (root_ / "cfg").string());
        EXPECT_EQ(user_key_file(), root_ / "cfg" / "Velk" / "session.key");
        (void)protect_token(token, description);
        EXPECT_TRUE(fs::exists(root_ / "cfg" / "Velk" / "session.key"));
    }
    {
        // A relative folder is no configuration folder; the home folder's is used then.
        const Variable config("XDG_CONFIG_HOME", std::string("relative"));
        const Variable home("HOME", (root_ / "home").string());
        EXPECT_EQ(user_key_file(), root_ / "home" / ".config" / "Velk" / "session.key");
    }
}

} // namespace
