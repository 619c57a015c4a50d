// The files the dynamic loader opens for a program, found without running it, on real programs and
// libraries compiled here: through RUNPATH and RPATH as the loader searches them, $ORIGIN put in, a
// library's own libraries, a program's own loader; nothing for what is missing, malformed or a loop.
// A restricted agent is handed them as files, with the links on their way, and never one an agent chose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "agent/policy_test_support.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

class SharedLibraries : public testing_support::TwoRootsWorldTest {
 protected:
  void SetUp() override {
    TwoRootsWorldTest::SetUp();
    elf_ = make_dir("elf");
  }

  // A shared library whose soname is its file name, linked with `flags`.
  static void library(const fs::path& file, std::vector<std::string> flags = {}) {
    fs::create_directories(file.parent_path());
    std::string symbol = "in_" + file.filename().string();
    std::replace_if(
        symbol.begin(), symbol.end(), [](char c) { return !std::isalnum(c); }, '_');
    flags.insert(flags.begin(),
                 {"-shared", "-fPIC", "-Wl,--no-as-needed", "-Wl,-soname," + file.filename().string()});
    const auto failed = compile_c(file, "int " + symbol + "(void) { return 0; }\n", flags);
    ASSERT_FALSE(failed) << *failed;
  }

  static void program(const fs::path& file, std::vector<std::string> flags) {
    fs::create_directories(file.parent_path());
    flags.insert(flags.begin(), "-Wl,--no-as-needed");
    const auto failed = compile_c(file, "int main(void) { return 0; }\n", flags);
    ASSERT_FALSE(failed) << *failed;
  }

  // The flags that make the object need the library.
  static std::vector<std::string> needs(const std::vector<fs::path>& libraries) {
    std::vector<std::string> out;
    for (const auto& library : libraries)
      out.insert(out.end(), {"-L" + library.parent_path().string(), "-l:" + library.filename().string()});
    return out;
  }

  static std::string runpath(const std::string& list) { return "-Wl,--enable-new-dtags,-rpath," + list; }
  static std::string rpath(const std::string& list) { return "-Wl,--disable-new-dtags,-rpath," + list; }

  static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // What the loader opens for the program, outside the system's folders.
  std::vector<fs::path> loaded(const fs::path& program) const {
    auto all = detail::shared_libraries(program, [](const fs::path&) { return false; });
    std::erase_if(all, [&](const fs::path& file) { return !detail::within(root_, file); });
    return all;
  }

  std::vector<fs::path> places(const fs::path& program) const {
    auto got = agent_program_places(policy(Containment::OsSandbox), {program.string()}, "/usr/bin");
    if (!got) return {fs::path("refused: " + got.error().text)};
    return *got;
  }

  fs::path elf_;
};

TEST_F(SharedLibraries, FoundWhereTheLoaderFindsThem) {
  const fs::path e = elf_;
  struct Case {
    std::string name;
    std::function<fs::path()> build;  // the program, as it is started
    std::vector<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"a RUNPATH of two folders, the first that holds the name winning",
       [&] {
         library(e / "one/libfirst.so");
         library(e / "two/libfirst.so");
         library(e / "two/libsecond.so");
         program(e / "two-folders", with(needs({e / "one/libfirst.so", e / "two/libsecond.so"}),
                                         {runpath((e / "one").string() + ":" + (e / "two").string())}));
         return e / "two-folders";
       },
       {e / "one/libfirst.so", e / "two/libsecond.so"}},
      {"$ORIGIN and ${ORIGIN}: the folder the program's file resolves to, not the link it is started by",
       [&] {
         library(e / "app/lib/liborigin.so");
         library(e / "app/lib2/libbraces.so");
         program(e / "app/bin/prog", with(needs({e / "app/lib/liborigin.so", e / "app/lib2/libbraces.so"}),
                                          {runpath("$ORIGIN/../lib:${ORIGIN}/../lib2")}));
         fs::create_directories(e / "bin");
         fs::create_symlink("../app/bin/prog", e / "bin/prog");
         return e / "bin/prog";
       },
       {e / "app/lib/liborigin.so", e / "app/lib2/libbraces.so"}},
      {"a library's own library, through the library's RUNPATH and its $ORIGIN",
       [&] {
         library(e / "dep/inner/libinner.so");
         library(e / "dep/libouter.so",
                 with(needs({e / "dep/inner/libinner.so"}), {runpath("$ORIGIN/inner")}));
         program(e / "nested",
                 with(needs({e / "dep/libouter.so"}),
                      {runpath((e / "dep").string()), "-Wl,-rpath-link," + (e / "dep/inner").string()}));
         return e / "nested";
       },
       {e / "dep/libouter.so", e / "dep/inner/libinner.so"}},
      {"a library's $ORIGIN is the folder the loader opened it from, not where its link leads",
       [&] {
         library(e / "real/libnext.so");
         library(e / "real/libfirst.so", with(needs({e / "real/libnext.so"}), {runpath("$ORIGIN")}));
         fs::create_directories(e / "linked");
         fs::create_symlink("../real/libfirst.so", e / "linked/libfirst.so");
         program(e / "through-link",
                 with(needs({e / "linked/libfirst.so"}),
                      {runpath((e / "linked").string()), "-Wl,-rpath-link," + (e / "real").string()}));
         return e / "through-link";
       },
       {e / "linked/libfirst.so"}},
      {"a program's RPATH serves the libraries its libraries need",
       [&] {
         library(e / "chain/libinner.so");
         library(e / "chain/libouter.so", needs({e / "chain/libinner.so"}));
         program(e / "with-rpath", with(needs({e / "chain/libouter.so"}), {rpath((e / "chain").string())}));
         return e / "with-rpath";
       },
       {e / "chain/libouter.so", e / "chain/libinner.so"}},
      {"a program's RUNPATH serves only its own: the library's library is not found",
       [&] {
         program(e / "with-runpath",
                 with(needs({e / "chain/libouter.so"}), {runpath((e / "chain").string())}));
         return e / "with-runpath";
       },
       {e / "chain/libouter.so"}},
      {"a library named by its path (one linked without a soname), searched nowhere",
       [&] {
         fs::create_directories(e / "bypath");
         const auto failed =
             compile_c(e / "bypath/libplain.so", "int plain(void) { return 0; }\n", {"-shared", "-fPIC"});
         EXPECT_FALSE(failed) << failed.value_or("");
         program(e / "by-path", {"-Wl,--no-as-needed", (e / "bypath/libplain.so").string()});
         program(e / "by-path-secret", {"-Wl,--no-as-needed", (e / "bypath/libplain.so").string()});
         return e / "by-path";
       },
       {e / "bypath/libplain.so"}},
      {"a library named by its path once a secret lies there: not handed over",
       [&] {
         write_file(e / "bypath/libplain.so", "ssh-key-secret");
         return e / "by-path-secret";
       },
       {}},
      {"a missing library is simply absent",
       [&] {
         library(e / "gone/libgone.so");
         program(e / "missing", with(needs({e / "gone/libgone.so", e / "one/libfirst.so"}),
                                     {runpath((e / "gone").string() + ":" + (e / "one").string())}));
         fs::remove(e / "gone/libgone.so");
         return e / "missing";
       },
       {e / "one/libfirst.so"}},
      {"a file under a library's name that is not an ELF object is passed over",
       [&] {
         write_file(e / "bad/libsecond.so",
                    "\x7f"
                    "ELF garbage");
         program(e / "bad-first", with(needs({e / "two/libsecond.so"}),
                                       {runpath((e / "bad").string() + ":" + (e / "two").string())}));
         return e / "bad-first";
       },
       {e / "two/libsecond.so"}},
      {"a loop of libraries needing each other, each loaded once",
       [&] {
         library(e / "loop/libloopb.so");
         library(e / "loop/libloopa.so", with(needs({e / "loop/libloopb.so"}), {runpath("$ORIGIN")}));
         library(e / "loop/libloopb.so", with(needs({e / "loop/libloopa.so"}), {runpath("$ORIGIN")}));
         program(e / "loop-start", with(needs({e / "loop/libloopa.so"}), {runpath((e / "loop").string())}));
         return e / "loop-start";
       },
       {e / "loop/libloopa.so", e / "loop/libloopb.so"}},
      {"a program's own loader comes first",
       [&] {
         library(e / "glibc/lib/ld.so");  // never run
         program(e / "own-loader", with(needs({e / "one/libfirst.so"}),
                                        {runpath((e / "one").string()),
                                         "-Wl,--dynamic-linker=" + (e / "glibc/lib/ld.so").string()}));
         return e / "own-loader";
       },
       {e / "glibc/lib/ld.so", e / "one/libfirst.so"}},
      {"a loader that is no ELF object, such as a secret a hostile program names there, is not handed over",
       [&] {
         write_file(e / "private/id_ed25519", "ssh-key-secret");
         program(e / "names-a-secret", {"-Wl,--dynamic-linker=" + (e / "private/id_ed25519").string()});
         return e / "names-a-secret";
       },
       {}},
  };
  for (const auto& c : cases) {
    const fs::path program = c.build();
    if (HasFatalFailure()) return;
    EXPECT_EQ(loaded(program), c.want) << c.name;
  }
}

// A file that is not a well-formed dynamically linked program brings nothing, and reading it stays within
// bounds: cut short, garbage after the ELF mark, a script, or a section count kept in the extended form
// (which libelf would set up section by section before anything else is read).
TEST_F(SharedLibraries, AMalformedProgramBringsNothing) {
  library(elf_ / "one/libfirst.so");
  program(elf_ / "real", with(needs({elf_ / "one/libfirst.so"}), {runpath((elf_ / "one").string())}));
  ASSERT_EQ(loaded(elf_ / "real"), std::vector<fs::path>{elf_ / "one/libfirst.so"});
  const std::string real = read_file(elf_ / "real");
  std::string extended = real;
  extended[60] = extended[61] = 0;  // e_shnum of a 64-bit header, e_shoff left as it is
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"cut-short", real.substr(0, 100)},
                                                        {"garbage",
                                                         "\x7f"
                                                         "ELF" +
                                                             std::string(4096, '\xff')},
                                                        {"script", "#!/bin/sh\nexec true\n"},
                                                        {"extended", extended}}) {
    write_file(elf_ / name, text);
    EXPECT_EQ(loaded(elf_ / name), std::vector<fs::path>{}) << name;
  }
}

// The agent is handed each library as the file it is, with the links on the way to it (a keg's
// `opt/<name>` folder link, a library's soname link), never the folder it lies in.
TEST_F(SharedLibraries, ComeAlongAsFilesWithTheirLinks) {
  const fs::path keg = elf_ / "Cellar/icu4c/74.2";
  library(keg / "lib/libicuuc.so.74.2", {"-Wl,-soname,libicuuc.so.74"});
  fs::create_symlink("libicuuc.so.74.2", keg / "lib/libicuuc.so.74");
  fs::create_directories(elf_ / "opt");
  fs::create_symlink("../Cellar/icu4c/74.2", elf_ / "opt/icu4c");
  program(elf_ / "Cellar/node/22.1.0/bin/node",
          with(needs({keg / "lib/libicuuc.so.74"}), {runpath((elf_ / "opt/icu4c/lib").string())}));
  const auto got = places(elf_ / "Cellar/node/22.1.0/bin/node");
  EXPECT_THAT(got, IsSupersetOf({elf_ / "opt/icu4c/lib/libicuuc.so.74",
                                 elf_ / "opt/icu4c/lib/libicuuc.so.74.2", keg / "lib/libicuuc.so.74.2"}));
  for (const fs::path& folder : {keg, keg / "lib", elf_ / "opt/icu4c", elf_ / "opt/icu4c/lib"})
    EXPECT_THAT(got, Not(Contains(folder)));
  // The system's libraries are there already.
  for (const auto& place : got) EXPECT_TRUE(detail::within(root_, place)) << place;
}

// A library where an agent may write is passed over as if it were missing: neither opened nor handed
// over; the loader's next folder serves.
TEST_F(SharedLibraries, OneWhereAnAgentWritesIsPassedOver) {
  library(cwd_ / "lib/libfirst.so");
  library(elf_ / "one/libfirst.so");
  program(elf_ / "planted", with(needs({elf_ / "one/libfirst.so"}),
                                 {runpath((cwd_ / "lib").string() + ":" + (elf_ / "one").string())}));
  const auto got = places(elf_ / "planted");
  EXPECT_THAT(got, Contains(elf_ / "one/libfirst.so"));
  EXPECT_THAT(got, Not(Contains(cwd_ / "lib/libfirst.so")));
}

// What a program loads later and what a library path brings, as one turn's search finds them: the
// libraries the extension modules and addons inside a folder need from outside it, through their own
// runpaths; a library path searched after a RPATH and before a RUNPATH; preloads first. A later turn finds
// what changed since: a module built again, a module added.
TEST_F(SharedLibraries, WhatModulesLoadLaterAndWhatALibraryPathBrings) {
  const fs::path e = elf_;
  const auto outside = [&](std::vector<fs::path> all) {
    std::erase_if(all, [&](const fs::path& file) { return !detail::within(root_, file); });
    return all;
  };
  const auto modules_in = [&](const fs::path& folder) {
    return outside(detail::LibrarySearch([](const fs::path&) { return false; }).modules_in(folder));
  };
  const auto started = [&](const fs::path& program, const detail::LoaderSettings& settings) {
    return outside(detail::LibrarySearch([](const fs::path&) { return false; }).program(program, settings));
  };

  // A Python install whose _ssl needs the openssl keg's library, a package whose addon needs icu's, a
  // module needing a library of the install's own, a text file named like a module, and a folder link
  // out of the install, whose modules are not its own.
  const fs::path app = e / "app";
  library(e / "keg/ssl/libssl_x.so");
  library(e / "keg/icu/libicu_x.so");
  library(app / "lib/libown.so");
  library(app / "lib/python3.12/lib-dynload/_ssl.cpython-312-x86_64-linux-gnu.so",
          with(needs({e / "keg/ssl/libssl_x.so"}), {runpath((e / "keg/ssl").string())}));
  library(app / "node_modules/addon/build/Release/addon.node",
          with(needs({e / "keg/icu/libicu_x.so", app / "lib/libown.so"}),
               {runpath((e / "keg/icu").string() + ":$ORIGIN/../../../../lib")}));
  write_file(app / "lib/notes.so.txt.so", "not an object");
  library(e / "elsewhere/mod.so",
          with(needs({e / "keg/icu/libicu_x.so"}), {runpath((e / "keg/icu").string())}));
  fs::create_directory_symlink(e / "elsewhere", app / "linked");
  EXPECT_THAT(modules_in(app),
              ::testing::UnorderedElementsAre(e / "keg/ssl/libssl_x.so", e / "keg/icu/libicu_x.so"));

  // Built again to need another keg's library, and a module added: the next turn sees both.
  library(e / "keg/crypto/libcrypto_x.so");
  library(app / "lib/python3.12/lib-dynload/_ssl.cpython-312-x86_64-linux-gnu.so",
          with(needs({e / "keg/crypto/libcrypto_x.so"}), {runpath((e / "keg/crypto").string())}));
  library(e / "keg/z/libz_x.so");
  library(app / "lib/python3.12/lib-dynload/zlib.cpython-312-x86_64-linux-gnu.so",
          with(needs({e / "keg/z/libz_x.so"}), {runpath((e / "keg/z").string())}));
  EXPECT_THAT(modules_in(app),
              ::testing::UnorderedElementsAre(e / "keg/crypto/libcrypto_x.so", e / "keg/icu/libicu_x.so",
                                              e / "keg/z/libz_x.so"));

  // The same name in a RPATH, in the library path and in a RUNPATH.
  for (const char* folder : {"rpath", "path", "runpath"}) library(e / folder / "libdup.so");
  library(e / "path/libpre.so");
  program(e / "with-runpath", with(needs({e / "runpath/libdup.so"}), {runpath((e / "runpath").string())}));
  program(e / "with-rpath", with(needs({e / "rpath/libdup.so"}), {rpath((e / "rpath").string())}));
  const auto settings = detail::loader_settings("relative:" + (e / "path").string(),
                                                "libpre.so " + (e / "one/libfirst.so").string());
  library(e / "one/libfirst.so");
  EXPECT_EQ(started(e / "with-runpath", settings),
            (std::vector<fs::path>{e / "path/libpre.so", e / "one/libfirst.so", e / "path/libdup.so"}));
  EXPECT_EQ(started(e / "with-rpath", {}), (std::vector<fs::path>{e / "rpath/libdup.so"}));
  EXPECT_EQ(started(e / "with-rpath", settings),
            (std::vector<fs::path>{e / "path/libpre.so", e / "one/libfirst.so", e / "rpath/libdup.so"}));
}

}  // namespace
}  // namespace quillory::execution_policy
