/*
 * Checks the platform layer against the real file system and process: path splitting, opening and
 * writing files, renames, locks, file search, argument expansion, error printing and the
 * out-of-memory exit. The file tests run inside a scratch folder that is also the working
 * directory, so they use bare relative names. Failures are forced through plat_fault_hook, a
 * global that is given an operation and answers with the errno to fail with, or 0 to let the
 * operation run. As the hook outlives the code that sets it, the fixture clears it after each
 * test. The out-of-memory test ends its process and so runs in a child.
 */
#include "platform/platform.h"
#include "platform/threads.h"
#include "tests/unit/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One path and the three parts it must split into; dir, name and ext joined give the path back
// unchanged.
struct split_case {
    const char *path;
    const char *dir;
    const char *name;
    const char *ext;
};

TEST(plat_split_path, divides_drive_directory_name_and_extension) {
    // The extension starts at the last dot after the last separator, so "a/b\c.d.ltx" keeps "c.d"
    // as its name and the dot in "dir.v2/" does not count. Either slash separates. A colon ends a
    // drive only after a letter: "C:" is a directory part, "1:" belongs to the name.
    const split_case cases[] = {
        {"fixer.exe", "", "fixer", ".exe"},
        {"fixer", "", "fixer", ""},
        {"C:\\tools\\fixer.exe", "C:\\tools\\", "fixer", ".exe"},
        {"C:fixer.exe", "C:", "fixer", ".exe"},
        {"1:fixer", "", "1:fixer", ""},
        {"..\\bin\\fixer", "..\\bin\\", "fixer", ""},
        {"./fixer", "./", "fixer", ""},
        {"dir.v2/fixer", "dir.v2/", "fixer", ""},
        {"a/b\\c.d.ltx", "a/b\\", "c.d", ".ltx"},
        {"sub\\items.ltx", "sub\\", "items", ".ltx"},
        {"dir/.hidden", "dir/", "", ".hidden"},
        {"dir/", "dir/", "", ""},
        {"", "", "", ""},
    };
    for (const split_case &c : cases) {
        plat_path_parts p;
        plat_split_path(c.path, &p);
        std::string s(c.path);
        EXPECT_EQ(s.size(), p.len) << c.path;
        EXPECT_EQ(c.dir, s.substr(0, p.dir_end)) << c.path;
        // The parts are offsets into the path rather than copies. For "C:\tools\fixer.exe" dir_end
        // is 9, ext_start 14 and len 18, which gives 9 bytes of directory, "fixer" and ".exe".
        EXPECT_EQ(c.name, s.substr(p.dir_end, p.ext_start - p.dir_end)) << c.path;
        EXPECT_EQ(c.ext, s.substr(p.ext_start)) << c.path;
    }
}

// A fresh folder per test, the working directory while the test runs.
class plat_files : public ::testing::Test {
  protected:
    std::string dir;
    std::string old_cwd;

    void SetUp() override {
        dir = make_scratch_dir("plat");
        ASSERT_NE("", dir);
        // Given a null buffer, getcwd allocates the result itself on Linux, hence the free once it
        // is copied. It has to be asked before the chdir below, or TearDown would have no folder
        // to return to.
        char *cwd = getcwd(nullptr, 0);
        old_cwd = cwd;
        free(cwd);
        ASSERT_EQ(0, chdir(dir.c_str()));
    }
    // Runs also when an ASSERT ended the test early, so a fault hook cannot leak into the next
    // test. The working directory is left before the folder is deleted.
    void TearDown() override {
        plat_fault_hook = nullptr;
        ASSERT_EQ(0, chdir(old_cwd.c_str()));
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file when put returns. An existing file is truncated first.
    static void put(const std::string &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened gives "", the same as an empty one, so existence needs a check
    // of its own, such as access.
    static std::string get(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(plat_files, open_read_accepts_only_regular_files) {
    put("a.ltx", "abc");
    plat_file *f = nullptr;
    ASSERT_EQ(0, plat_open_read("a.ltx", &f));
    char buf[8];
    size_t got = 0;
    ASSERT_EQ(0, plat_read(f, buf, sizeof buf, &got));
    EXPECT_EQ("abc", std::string(buf, got));
    // The end of the file is a successful read of 0 bytes, not an error.
    ASSERT_EQ(0, plat_read(f, buf, sizeof buf, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0, plat_close(f));

    ASSERT_EQ(0, mkdir("folder", 0755));
    ASSERT_EQ(0, mkfifo("fifo", 0644)); // must not hang waiting for a writer
    struct {
        // A plain open for reading succeeds on a folder and on /dev/null, so these refusals depend
        // on the file's type and not on the open failing.
        const char *path;
        int err;
    } refused[] = {{"folder", EISDIR}, {"fifo", EINVAL}, {"/dev/null", EINVAL}, {"none", ENOENT}};
    for (auto &r : refused) {
        errno = 0;
        EXPECT_EQ(1, plat_open_read(r.path, &f)) << r.path;
        EXPECT_EQ(r.err, errno) << r.path;
    }
}

// EINVAL is what Linux gives for a rename flag the file system does not support. The other
// operations get 0 and run for real, so the fallback works on actual files.
static int refuse_noreplace(plat_op op, const char *) {
    return op == PLAT_OP_RENAME ? EINVAL : 0;
}

// The two ways a rename that never replaces is made: the system's own, and the link fallback
// where the file system refuses RENAME_NOREPLACE (the hook refuses it here). Both must give the
// same results, and move a symbolic link as itself rather than the file it points to.
struct rename_way {
    const char *name;
    plat_fault_fn hook;
};

class plat_rename_noreplace_way : public plat_files,
                                  public ::testing::WithParamInterface<rename_way> {};

TEST_P(plat_rename_noreplace_way, refuses_an_existing_target_and_moves_links_as_themselves) {
    plat_fault_hook = GetParam().hook;
    put("a", "new");
    put("a.bak", "old");
    errno = 0;
    EXPECT_EQ(1, plat_rename_noreplace("a", "a.bak"));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("new", get("a"));
    EXPECT_EQ("old", get("a.bak"));

    EXPECT_EQ(0, plat_rename_noreplace("a", "b"));
    EXPECT_EQ("new", get("b"));
    EXPECT_NE(0, access("a", F_OK));

    put("target", "bytes");
    ASSERT_EQ(0, symlink("target", "link"));
    EXPECT_EQ(0, plat_rename_noreplace("link", "link.bak"));
    struct stat st;
    // lstat looks at the link itself; stat would follow it to "target" and report a regular file
    // in either case.
    ASSERT_EQ(0, lstat("link.bak", &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(0, lstat("link", &st));
    EXPECT_EQ("bytes", get("target"));
}

INSTANTIATE_TEST_SUITE_P(ways, plat_rename_noreplace_way,
                         ::testing::Values(rename_way{"native", nullptr},
                                           rename_way{"link_fallback", refuse_noreplace}),
                         [](const ::testing::TestParamInfo<rename_way> &info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// ENOSYS on the rename leads into the link fallback, and EBUSY then stops the removal of the old
// name, the fallback's last step.
static int unlink_fails(plat_op op, const char *) {
    if (op == PLAT_OP_RENAME)
        return ENOSYS;
    return op == PLAT_OP_REMOVE ? EBUSY : 0;
}

TEST_F(plat_files, rename_noreplace_fallback_undoes_the_link_when_unlink_fails) {
    plat_fault_hook = unlink_fails;
    put("a", "a");
    errno = 0;
    EXPECT_EQ(1, plat_rename_noreplace("a", "b"));
    // The undo must leave errno at the unlink's error. It also has to remove "b" while the hook is
    // still set to refuse removals.
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ("a", get("a"));
    EXPECT_NE(0, access("b", F_OK));
}

TEST_F(plat_files, create_excl_refuses_anything_at_the_path_and_copies_permissions) {
    put("orig", "x");
    ASSERT_EQ(0, chmod("orig", 0640));
    ASSERT_EQ(0, symlink("nowhere", "dangling"));
    plat_file *like = nullptr;
    ASSERT_EQ(0, plat_open_read("orig", &like));
    plat_file *f = nullptr;
    // "dangling" points to a file that does not exist, so a check that follows links would call
    // the path free. The access check after the loop shows that nothing was created through the
    // link.
    for (const char *taken : {"orig", "dangling"}) {
        errno = 0;
        EXPECT_EQ(1, plat_create_excl(taken, like, &f)) << taken;
        EXPECT_EQ(EEXIST, errno) << taken;
    }
    EXPECT_NE(0, access("nowhere", F_OK));

    ASSERT_EQ(0, plat_create_excl("new", like, &f));
    // The small writes on both sides show the order is kept: the buffered "head" must reach the
    // file before the large block that bypasses the buffer.
    std::string big(200000, 'b'); // past the write buffer: goes straight through
    EXPECT_EQ(0, plat_write(f, "head", 4));
    EXPECT_EQ(0, plat_write(f, big.data(), big.size()));
    EXPECT_EQ(0, plat_write(f, "tail", 4));
    EXPECT_EQ(0, plat_close(f));
    plat_discard(like);
    EXPECT_EQ("head" + big + "tail", get("new"));
    struct stat st;
    ASSERT_EQ(0, stat("new", &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// The hook is handed no data of the test's own, so the operation to fail and the count of failures
// live in statics, set anew for each round.
static plat_op failing_op;
static int fail_count;
static int fail_one_kind(plat_op op, const char *) {
    if (op != failing_op)
        return 0;
    fail_count++;
    return ENOSPC;
}

// The first error stays: later writes and the close report it again with the same errno, and
// nothing more reaches the file after it.
TEST_F(plat_files, write_errors_are_sticky) {
    std::string big(100000, 'x');
    for (plat_op op : {PLAT_OP_WRITE, PLAT_OP_FLUSH, PLAT_OP_CLOSE}) {
        failing_op = op;
        fail_count = 0;
        plat_fault_hook = fail_one_kind;
        plat_file *f = nullptr;
        ASSERT_EQ(0, plat_create_excl("out", nullptr, &f));
        int first = plat_write(f, big.data(), big.size());
        int later = plat_write(f, "y", 1);
        errno = 0;
        EXPECT_EQ(1, plat_close(f)) << op;
        EXPECT_EQ(ENOSPC, errno) << op;
        // One failure in all means the failed operation is not tried again by the later write or
        // by the close.
        EXPECT_EQ(1, fail_count) << op;
        if (op == PLAT_OP_WRITE) {
            EXPECT_EQ(1, first);
            EXPECT_EQ(1, later);
            EXPECT_EQ("", get("out"));
        } else {
            EXPECT_EQ(0, first);
            EXPECT_EQ(0, later);
            // The 100000 bytes go straight to the file while "y" waits in the buffer. A failed
            // flush therefore loses just "y" and leaves 100000 bytes; a failed close comes after
            // the flush, with all 100001 written. In both rounds the writes succeed and the close
            // is the first to report the error.
            EXPECT_EQ(op == PLAT_OP_CLOSE ? big + "y" : big, get("out"));
        }
        plat_fault_hook = nullptr;
        // The next round creates "out" again, and plat_create_excl refuses a name that exists.
        ASSERT_EQ(0, unlink("out"));
    }
}

// One holder at a time, also within one process (each lock is an open file of its own), and the
// lock goes with its holder.
TEST_F(plat_files, a_file_lock_has_one_holder_at_a_time) {
    put("a.ltx", "abc");
    plat_lock *first = nullptr, *second = nullptr;
    ASSERT_EQ(0, plat_lock_file("a.ltx", &first));
    errno = 0;
    // A held lock is refused at once with EAGAIN; the call does not wait for the holder.
    EXPECT_EQ(1, plat_lock_file("a.ltx", &second));
    EXPECT_EQ(EAGAIN, errno);
    plat_unlock_file(first);
    ASSERT_EQ(0, plat_lock_file("a.ltx", &second));
    plat_unlock_file(second);
    errno = 0;
    // Locking a missing file fails and does not create it.
    EXPECT_EQ(1, plat_lock_file("none.ltx", &first));
    EXPECT_EQ(ENOENT, errno);
}

// The rename into place moves the pinned file only: a file made anew under its name (after the
// first was removed) is refused and left where it is.
TEST_F(plat_files, a_pinned_file_is_renamed_only_while_its_name_shows_it) {
    const struct {
        const char *what;
        bool made_anew;
    } cases[] = {{"same file", false}, {"made anew", true}};
    for (const auto &c : cases) {
        put("a.ltx", "old");
        plat_file *f = nullptr;
        ASSERT_EQ(0, plat_create_excl("a.ltx.tv~", nullptr, &f));
        ASSERT_EQ(0, plat_write(f, "new", 3));
        plat_pin *pin = nullptr;
        // The pin is taken from the open handle but used after the close, so it must outlast the
        // handle. It is released separately by plat_unpin.
        ASSERT_EQ(0, plat_pin_file(f, &pin));
        ASSERT_EQ(0, plat_close(f));
        if (c.made_anew) {
            ASSERT_EQ(0, unlink("a.ltx.tv~"));
            put("a.ltx.tv~", "other");
        }
        errno = 0;
        int r = plat_rename_pinned(pin, "a.ltx.tv~", "a.ltx", 1);
        plat_unpin(pin);
        if (c.made_anew) {
            EXPECT_EQ(1, r) << c.what;
            EXPECT_EQ(ESTALE, errno) << c.what;
            EXPECT_EQ("old", get("a.ltx")) << c.what;
            EXPECT_EQ("other", get("a.ltx.tv~")) << c.what;
            unlink("a.ltx.tv~");
        } else {
            EXPECT_EQ(0, r) << c.what;
            EXPECT_EQ("new", get("a.ltx")) << c.what;
        }
    }
}

TEST_F(plat_files, find_file_takes_backslashes_and_any_case) {
    ASSERT_EQ(0, mkdir("Config", 0755));
    ASSERT_EQ(0, mkdir("Config/Items", 0755));
    // Two separate files whose names differ only in case, so this test needs a case-sensitive file
    // system.
    put("Config/Items/Coats.ltx", "");
    put("Config/Items/coats.LTX", "");
    put("Config/misc.ltx", "");
    // A part that exists as written wins; otherwise case is ignored and the first name in byte
    // order is taken, "Coats.ltx" before "coats.LTX" because 'C' is 67 and 'c' 99. When the last
    // part has no match, the whole path comes back as written with its backslashes turned:
    // "config/none.ltx", not "Config/none.ltx".
    struct {
        const char *written;
        const char *found;
    } cases[] = {
        {"Config\\misc.ltx", "Config/misc.ltx"},
        {"config\\MISC.ltx", "Config/misc.ltx"},
        {"Config\\items\\COATS.LTX", "Config/Items/Coats.ltx"}, // first match in byte order
        {"config/items/coats.LTX", "Config/Items/Coats.ltx"},
        {"Config/Items/coats.LTX", "Config/Items/coats.LTX"}, // as written when it exists
        {"config\\none.ltx", "config/none.ltx"},
        {"./CONFIG/Misc.Ltx", "./Config/misc.ltx"},
    };
    for (auto &c : cases) {
        std::string out;
        plat_find_file(c.written, &out);
        EXPECT_EQ(c.found, out) << c.written;
    }
    std::string abs_out;
    plat_find_file((dir + "/CONFIG/MISC.LTX").c_str(), &abs_out);
    EXPECT_EQ(dir + "/Config/misc.ltx", abs_out);
}

TEST_F(plat_files, expand_args_globs_in_byte_order_and_keeps_unmatched_patterns) {
    for (const char *name : {"b.ltx", "B.ltx", "a.ltx", "_x.ltx", "c.txt"})
        put(name, "");
    const char *argv[] = {"tool", "*.ltx", "none*.ltx", "c.txt", "?.txt"};
    std::vector<std::string> out;
    plat_expand_args(5, (char **)argv, &out);
    // The program name is dropped. Byte order puts 'B' (66) before '_' (95), 'a' (97) and 'b'
    // (98), whatever the locale. "c.txt" appears twice, once as written and once from "?.txt",
    // because repeats are kept.
    std::vector<std::string> want = {"B.ltx",     "_x.ltx", "a.ltx", "b.ltx",
                                     "none*.ltx", "c.txt",  "c.txt"};
    EXPECT_EQ(want, out);
}

TEST(plat_self_path, uses_argv0_with_a_directory_else_the_running_program) {
    EXPECT_EQ("./fixer", plat_self_path("./fixer"));
    EXPECT_EQ("C:\\tools\\fixer.exe", plat_self_path("C:\\tools\\fixer.exe"));
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink does not end its result with a NUL, so the string is built from the returned
    // length.
    EXPECT_EQ(std::string(exe, (size_t)n), plat_self_path("fixer"));
}

// A message with the system's text is one line, "<message>: <text>", at any length (the
// formatting buffer holds 1024 bytes: the lengths around it take the other way), errno is the
// error afterwards, and standard error gets nothing. A capture holds the same bytes.
TEST(plat_print_error, prints_the_message_and_the_system_text_as_one_line) {
    const std::string reason = strerror(ENOENT);
    // The name length at which the whole line, line feed included, is exactly 1024 bytes. With the
    // 25-byte text "No such file or directory" that is 1024 - 22 - 25 = 977.
    const size_t around = 1024 - strlen("Error opening file : \n") - reason.size();
    // Here the message alone is 1024 bytes (19 + 1005) and leaves no room for its NUL; one byte
    // less just fits.
    const size_t message_fills = 1024 - strlen("Error opening file ");
    for (size_t len : std::vector<size_t>{0, 1, around - 1, around, around + 1, message_fills - 1,
                                          message_fills, 5000}) {
        const std::string name(len, 'n');
        const std::string want = "Error opening file " + name + ": " + reason + "\n";
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        errno = 0;
        plat_print_error(ENOENT, "Error opening file %s", name.c_str());
        // Copied before the flush and the capture calls, which may change errno themselves.
        int err = errno;
        fflush(stdout);
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << len;
        EXPECT_EQ(want, ::testing::internal::GetCapturedStdout()) << len;
        EXPECT_EQ(ENOENT, err) << len;

        plat_capture held;
        plat_capture_to(&held);
        plat_printf("before\n");
        plat_print_error(ENOENT, "Error opening file %s", name.c_str());
        // The capture must end before held goes out of scope, or later output would be sent to a
        // destroyed object.
        plat_capture_to(nullptr);
        EXPECT_EQ("before\n" + want, held.text) << len;
    }
}

} // namespace

namespace {

static int fail_allocs(plat_op op, const char *) {
    return op == PLAT_OP_ALLOC ? ENOMEM : 0;
}

// The cleanup allocates too, and that allocation fails as well: the exit must still come once,
// after the cleanup ran, without looping back into it. Standard output is sent to standard
// error here so that the order of the two shows.
static void allocating_cleanup(void) {
    // The text counts the runs: a second entry into the cleanup would print it again and break the
    // match below. The allocation after it fails under the same hook.
    fputs("cleanup ran\n", stdout);
    plat_alloc(16);
}

TEST(plat_out_of_memory, runs_the_cleanup_once_then_exits_with_1) {
    // The statement runs in a child process, so its hook, cleanup and redirected output do not
    // touch the other tests. Only standard error is matched, hence the dup2, and the flush before
    // it keeps earlier buffered output out of the matched text.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            plat_set_oom_cleanup(allocating_cleanup);
            plat_fault_hook = fail_allocs;
            plat_strndup("abc", 3);
        },
        ::testing::ExitedWithCode(1), "^cleanup ran\nERROR: out of memory\n$");
}

} // namespace
