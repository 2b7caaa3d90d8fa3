#pragma once
// A machine configuration store on a real file in a temporary folder.

#include "machine/config/machine_config.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

namespace tessaline::machine::testing {

inline json::Value parse_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        ADD_FAILURE() << "bad test JSON: " << value.error().text() << "\n" << text;
        return {};
    }
    return std::move(*value);
}

class ConfigFixture : public ::testing::Test {
protected:
    // A store of `config` whose file is the folder's tessaline-config.json.
    MachineConfigStore& make_store(MachineConfig config = {}) {
        store_ = std::make_shared<MachineConfigStore>(file(), std::move(config));
        return *store_;
    }
    MachineConfigStore& store() { return *store_; }
    std::shared_ptr<MachineConfigStore> shared_store() { return store_; }
    std::filesystem::path file() const { return dir_ / "tessaline-config.json"; }
    std::string file_text() const { return tessaline::testing::read_file(file()); }
    bool file_exists() const { return std::filesystem::exists(file()); }
    // Every save fails: the writer's temporary name is taken by a folder.
    void break_saves() { std::filesystem::create_directory(dir_ / "tessaline-config.json.tmp"); }
    void mend_saves() { std::filesystem::remove(dir_ / "tessaline-config.json.tmp"); }
    MachineConfig saved_config() const {
        auto read = read_machine_config(file_text());
        EXPECT_TRUE(read) << read.error().text();
        return read ? std::move(*read) : MachineConfig{};
    }

    tessaline::testing::TempDir dir_;
    std::shared_ptr<MachineConfigStore> store_;
};

}  // namespace tessaline::machine::testing
