// Shared by the reader and include tests: a fresh temporary folder per test with a store, files
// written into it, and loads that capture what they print.
#ifndef TARNVEL_TESTS_UNIT_LTX_TEST_FILES_H
#define TARNVEL_TESTS_UNIT_LTX_TEST_FILES_H

#include "ltx/ltx_reader.h"
#include "ltx/ltx_store.h"
#include "tests/unit/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class ltx_files : public ::testing::Test {
  protected:
    std::string dir;
    ltx_data data;

    void SetUp() override {
        dir = make_scratch_dir("ltx");
        ASSERT_NE("", dir);
        ltx_init_data(&data);
    }

    void TearDown() override {
        ltx_clear_data(&data);
        std::filesystem::remove_all(dir);
    }

    // Writes a file below the folder (parent folders made) and returns its full path.
    std::string write(const std::string &rel, const std::string &bytes) {
        std::string path = dir + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Loads a file, returning its result with what it printed on standard output.
    int load(const std::string &path, std::string *out = nullptr) {
        ::testing::internal::CaptureStdout();
        int rc = ltx_load_file(&data, path.c_str());
        std::string printed = ::testing::internal::GetCapturedStdout();
        if (out) {
            *out = printed;
        }
        return rc;
    }

    ltx_sect *sect(const char *name) {
        return std::string(name) == "GLOBAL" ? data.global : ltx_find_sect(&data, name);
    }
};

#endif
