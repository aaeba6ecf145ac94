#include "fs/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "fs_outcome.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The test vectors of FIPS 180-2 (appendix B) and of the NIST examples, and their bytes.
struct vector_case {
    const char* name;
    std::string bytes;
    const char* hex;
};

// The lengths fall differently against the 64-byte block. Padding adds at least 9 bytes: the
// 56-byte text makes 65 and spills into a second block, the 112-byte one makes 121 and fits into
// two, and the empty one is padding alone.
const vector_case vectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a million a's, many read pieces", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

}  // namespace

TEST(sha256, of_bytes_and_of_files_gives_the_known_digests) {
    temp_dir dir;
    for (const vector_case& row : vectors) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(file_ops::sha256_hex(row.bytes), row.hex);
        const fs::path file = dir.path / "copy";
        write_text(file, row.bytes);
        std::string hex = "stale", reason;
        struct stat st {};
        ASSERT_TRUE(done(file_ops::sha256_file(file, hex, &st), reason)) << reason;
        EXPECT_EQ(hex, row.hex);
        EXPECT_EQ(st.st_size, static_cast<off_t>(row.bytes.size())) << "the status of the file hashed";
    }
    // A byte that is not text, and a last byte changed: the digest is of every byte.
    EXPECT_EQ(file_ops::sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    EXPECT_NE(file_ops::sha256_hex("abd"), file_ops::sha256_hex("abc"));
}

TEST(sha256, a_file_that_cannot_be_read_as_a_regular_file_has_no_digest) {
    temp_dir dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A missing path already fails at stat. The fifo and the directory exist, so they pass that
    // step and are refused as EINVAL under the name of read.
    const struct {
        fs::path path;
        std::string why;
        int error;
    } cases[] = {
        {dir.path / "missing", "stat " + (dir.path / "missing").string() + ": No such file or directory", ENOENT},
        {fifo, "read " + fifo.string() + ": Invalid argument", EINVAL},  // would block for ever
        {dir.path, "read " + dir.path.string() + ": Invalid argument", EINVAL},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path.string());
        std::string hex = "stale", reason;
        int error = 0;
        EXPECT_FALSE(done(file_ops::sha256_file(row.path, hex), reason, &error));
        EXPECT_EQ(reason, row.why);
        EXPECT_EQ(error, row.error);
        // The old value is cleared on failure, so a caller that overlooks the error cannot take a
        // stale digest for this file's.
        EXPECT_EQ(hex, "");
    }
}

// The hash a copy's write takes as it writes is the digest of the bytes on the medium, in one
// slice or many, and the identity it gives is the copy's as it stands at its name: a record
// made from them says what reading the copy back would, and tells a copy changed since.
TEST(sha256, a_copy_written_gives_the_digest_of_its_bytes_and_its_identity) {
    temp_dir dir;
    for (const vector_case& row : vectors) {
        SCOPED_TRACE(row.name);
        file_ops::copy_source source;
        source.path = (dir.path / "file").string();
        source.bytes = row.bytes;
        source.status.st_mode = S_IFREG | 0640;
        source.status.st_uid = ::geteuid();
        source.status.st_gid = ::getegid();
        const std::string copy = (dir.path / "copy").string();
        file_ops::copy_written written{"stale", {}};
        const file_ops::copy_result e = file_ops::write_copy(source, copy, &written);
        ASSERT_FALSE(e) << e->text();
        EXPECT_EQ(written.sha256, row.hex);
        struct stat st {};
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        EXPECT_TRUE(file_ops::same_identity(written.identity, file_ops::identity_of(st))) << "the copy at its name";
        write_text(copy, row.bytes + "!");
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        EXPECT_FALSE(file_ops::same_identity(written.identity, file_ops::identity_of(st))) << "a copy changed since";
    }
    // A link's copy has no bytes to hash: its record reads its text.
    file_ops::copy_source link;
    link.path = (dir.path / "script").string();
    link.bytes = "target";
    link.status.st_mode = S_IFLNK | 0777;
    file_ops::copy_written written{"stale", {}};
    const file_ops::copy_result e = file_ops::write_copy(link, (dir.path / "link-copy").string(), &written);
    ASSERT_FALSE(e) << e->text();
    EXPECT_EQ(written.sha256, "");
}
