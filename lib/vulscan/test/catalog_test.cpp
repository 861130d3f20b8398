/*
 * Builds container layers from sample files, host files and real tool output, then checks which
 * packages CataloguePackages finds in them. A LayerBuilder gathers the files, Pack turns them into
 * a blob, and CatalogueOf applies the blobs to an ImageTree before cataloguing it. For dpkg and
 * rpm the expected list comes from those tools' own queries; the Go version comes from running the
 * binary, and other lists are written by hand. Package lists are compared as sets, so their order
 * does not matter. The tests need the host's dpkg database and command-line tools such as
 * rpmbuild, sqlite3 and objcopy.
 */
#include "zx/vulscan/catalog.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "layer_builder.h"

namespace zx::vulscan {
namespace {

using testing::LayerBuilder;
using testing::ScratchDir;
using testing::Sh;

// Binary mode matters because this also reads ELF files. A file that cannot be opened yields an
// empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blobs are applied in vector order, so a later one acts as an upper layer. Failures are recorded
// with EXPECT and the test goes on; a failed catalogue becomes an empty one, which lets callers
// compare it without touching an error result.
Catalogue CatalogueOf(const std::vector<std::string>& blobs) {
  ImageTree tree;
  for (const auto& b : blobs) {
    auto st = tree.ApplyLayer(b, CatalogerContentPolicy());
    EXPECT_TRUE(st.ok()) << st.error().what();
  }
  auto cat = CataloguePackages(tree);
  EXPECT_TRUE(cat.ok());
  return cat.ok() ? *cat : Catalogue{};
}

// Being a set, the result hides duplicates: a package catalogued twice looks the same as one
// catalogued once.
std::set<std::string> NameVersions(const Catalogue& c, std::string_view type) {
  std::set<std::string> out;
  for (const auto& p : c.packages)
    if (p.type == type) out.insert(p.name + " " + p.version);
  return out;
}

// Empty lines are dropped, so the newline that ends a command's output adds no entry.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// A zip archive (jar, war) of the given members, written with libarchive in memory.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // libarchive writes into this fixed buffer and cannot grow it, so it is sized generously up
  // front: 512 bytes per member and 64 KiB for the archive's own records, then twice the data. Two
  // members of 100 and 300 bytes give 1024 + 65536 + 200 + 600 = 67360 bytes.
  std::string out(members.size() * 512 + 65536, '\0');
  for (const auto& m : members) out.resize(out.size() + m.second.size() * 2);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& [path, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    // The call returns the number of bytes it took, so a short write shows up as a mismatch here.
    EXPECT_EQ(archive_write_data(a, data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so the count in `used` is final only after this,
  // and `out` may be cut to it only then.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string Deflate(const std::string& text) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room. `n` goes in as
  // the capacity and comes back as the length written, which the later resize relies on. The
  // output is a zlib stream with its header and checksum, not raw deflate data.
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                      reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
            Z_OK);
  out.resize(n);
  return out;
}

TEST(Catalogers, DpkgEqualsDpkgQuery) {
  // The machine's own dpkg database, with one removed package left in "config-files".
  std::string status = ReadFile("/var/lib/dpkg/status");
  // A blank line ends a dpkg stanza; the leading newline keeps this one from being read as part of
  // the last real package.
  status +=
      "\nPackage: zx-removed\nStatus: deinstall ok config-files\nVersion: 1.0\n"
      "Architecture: amd64\n";
  LayerBuilder l;
  // The status.d entry is a file of its own for one package and has no Status field, yet it must
  // count as installed. Its source version, 2.0, differs from the binary version, 2.0-1.
  l.File("var/lib/dpkg/status", status)
      .File("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n")
      .File("var/lib/dpkg/status.d/extra",
            "Package: zx-distroless\nVersion: 2.0-1\n"
            "Source: zx-src (2.0)\nArchitecture: amd64\n");
  Catalogue cat = CatalogueOf({l.Pack()});

  std::string admin = ScratchDir();
  // dpkg-query reads the very bytes that went into the layer. The status.d file is not copied
  // along, which is why zx-distroless is added to both expected sets by hand.
  std::filesystem::copy_file(l.root() + "/var/lib/dpkg/status", admin + "/status");
  std::set<std::string> want;
  for (const auto& line : Lines(Sh("dpkg-query --admindir='" + admin +
                                   "' -W -f='${db:Status-Abbrev}|${Package} ${Version}\\n'"))) {
    // The abbreviation is three characters: wanted state, current state and error flag. "ii "
    // means installed without error, so "ii |bash 5.2" becomes "bash 5.2", while the removed
    // package reads "rc " and is skipped.
    if (line.substr(0, 3) == "ii ") want.insert(line.substr(line.find('|') + 1));
  }
  want.insert("zx-distroless 2.0-1");
  // Guards against a nearly empty host database, where both sides could agree without proving
  // much.
  EXPECT_GT(want.size(), 100u);
  EXPECT_EQ(NameVersions(cat, "deb"), want);

  // The source each binary is matched by, as dpkg itself derives it.
  std::set<std::string> want_sources, got_sources;
  for (const auto& line :
       Lines(Sh("dpkg-query --admindir='" + admin +
                "' -W -f='${db:Status-Abbrev}|${Package} ${source:Package} ${source:Version}\\n'"))) {
    if (line.substr(0, 3) == "ii ") want_sources.insert(line.substr(line.find('|') + 1));
  }
  want_sources.insert("zx-distroless zx-src 2.0");
  // dpkg prints the binary version when the Source field gives none of its own. An empty
  // source_version is therefore replaced by the package version before the two sets are compared.
  for (const auto& p : cat.packages)
    if (p.type == "deb")
      got_sources.insert(p.name + " " + p.source_name + " " +
                         (p.source_version.empty() ? p.version : p.source_version));
  EXPECT_EQ(got_sources, want_sources);

  auto it = std::find_if(cat.packages.begin(), cat.packages.end(),
                         [](const Package& p) { return p.name == "zx-distroless"; });
  ASSERT_NE(it, cat.packages.end());
  EXPECT_EQ(it->source_name, "zx-src");
  // The distro qualifier joins ID and VERSION_ID from os-release, and upstream carries the source
  // name without its version.
  EXPECT_EQ(it->purl,
            "pkg:deb/debian/zx-distroless@2.0-1?arch=amd64&distro=debian-12&upstream=zx-src");
  EXPECT_EQ(it->locations, std::vector<std::string>{"/var/lib/dpkg/status.d/extra"});
  EXPECT_EQ(it->cpes.size(), 1u);
}

TEST(Catalogers, RpmEqualsRpmQuery) {
  std::string dir = ScratchDir();
  // One package has an epoch and the other has none, so both forms of the version string are
  // covered. The stream is a temporary: it is closed at the end of the statement, and the spec is
  // on disk before rpmbuild starts.
  std::ofstream(dir + "/tiny.spec") << "Name: zx-tiny\nVersion: 1.2.3\nRelease: 4.el9\nEpoch: 2\n"
                                       "Summary: t\nLicense: MIT\nBuildArch: noarch\n"
                                       "%description\nt\n%files\n";
  std::ofstream(dir + "/plain.spec") << "Name: zx-plain\nVersion: 0.9\nRelease: 1\n"
                                        "Summary: t\nLicense: MIT\nBuildArch: noarch\n"
                                        "%description\nt\n%files\n";
  Sh("cd '" + dir +
     "' && for s in tiny plain; do rpmbuild -bb --quiet --define \"_topdir $PWD/top\" $s.spec; "
     "done");
  // --justdb records the packages without installing files, and --nodeps skips the dependency
  // check that a fresh, empty database could not satisfy.
  Sh("mkdir -p '" + dir + "/db' && rpm --dbpath '" + dir + "/db' --initdb && rpm --dbpath '" + dir +
     "/db' -i --justdb --nodeps '" + dir + "'/top/RPMS/noarch/*.rpm 2>/dev/null");
  // The conditional prints the epoch and a colon when there is one, giving "zx-tiny 2:1.2.3-4.el9"
  // but "zx-plain 0.9-1". Catalogue versions must have the same form.
  std::string want = Sh("rpm -qa --dbpath '" + dir +
                        "/db' --qf '%{NAME} %|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}\\n'");
  LayerBuilder l;
  l.File("etc/os-release", "ID=rocky\nVERSION_ID=\"9.3\"\n")
      .Copy("var/lib/rpm/rpmdb.sqlite", dir + "/db/rpmdb.sqlite", 0644);
  // rpm leaves its last writes in the WAL file until a checkpoint; an image carries the main file.
  Sh("sqlite3 '" + l.root() +
     "/var/lib/rpm/rpmdb.sqlite' 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null");
  Catalogue cat = CatalogueOf({l.Pack()});
  EXPECT_EQ(NameVersions(cat, "rpm"), Lines(want));
  for (const auto& p : cat.packages) {
    // A missing zx-tiny would slip through this loop unnoticed; the set comparison above is what
    // requires it.
    if (p.name != "zx-tiny") continue;
    EXPECT_EQ(p.source_name, "zx-tiny");
    // In the purl the epoch moves out of the version into a qualifier of its own.
    EXPECT_EQ(p.purl, "pkg:rpm/rocky/zx-tiny@1.2.3-4.el9?arch=noarch&epoch=2&distro=rocky-9.3");
  }

  LayerBuilder broken;
  broken.File("var/lib/rpm/rpmdb.sqlite", "garbage, not sqlite");
  ImageTree tree;
  // The layer applies without trouble because the database is not parsed at this stage.
  // Cataloguing must then fail as a whole, since an empty list would look like an image without
  // packages. CatalogueOf is not used because it expects success.
  ASSERT_TRUE(tree.ApplyLayer(broken.Pack(), CatalogerContentPolicy()).ok());
  EXPECT_FALSE(CataloguePackages(tree).ok());
}

TEST(Catalogers, ApkNpmPythonTrees) {
  LayerBuilder l;
  // Several entries must yield nothing. The apk stanza "noversion" has no V line; app/package.json
  // is outside node_modules; lodash/lib/package.json lies below the package's own folder. Scoped
  // and nested npm packages do count. In METADATA the blank line ends the headers, so the later
  // "Name: body text" must not replace "Requests".
  l.File("etc/os-release", "ID=alpine\nVERSION_ID=3.19.1\n")
      .File("lib/apk/db/installed",
            "C:Q1abc\nP:busybox\nV:1.36.1-r15\nA:x86_64\no:busybox\nF:bin\nR:busybox\n\n"
            "P:ssl_client\nV:1.36.1-r15\nA:x86_64\no:busybox\n\nP:noversion\n\n")
      .File("app/node_modules/lodash/package.json", R"({"name":"lodash","version":"4.17.20"})")
      .File("app/node_modules/@babel/core/package.json",
            R"({"name":"@babel/core","version":"7.1.0"})")
      .File("app/node_modules/lodash/node_modules/inner/package.json",
            R"({"name":"inner","version":"1.0.0"})")
      .File("app/package.json", R"({"name":"the-app","version":"0.0.1"})")
      .File("app/node_modules/lodash/lib/package.json", R"({"name":"not-a-package","version":"1"})")
      .File("usr/lib/python3/site-packages/Requests-2.31.0.dist-info/METADATA",
            "Metadata-Version: 2.1\nName: Requests\nVersion: 2.31.0\n\nName: body text\n")
      .File("usr/lib/python3/site-packages/six.egg-info/PKG-INFO", "Name: six\nVersion: 1.16.0\n");
  Catalogue cat = CatalogueOf({l.Pack()});
  EXPECT_EQ(cat.distro.id, "alpine");
  EXPECT_EQ(NameVersions(cat, "apk"),
            (std::set<std::string>{"busybox 1.36.1-r15", "ssl_client 1.36.1-r15"}));
  EXPECT_EQ(NameVersions(cat, "npm"),
            (std::set<std::string>{"lodash 4.17.20", "@babel/core 7.1.0", "inner 1.0.0"}));
  EXPECT_EQ(NameVersions(cat, "python"), (std::set<std::string>{"Requests 2.31.0", "six 1.16.0"}));
  for (const auto& p : cat.packages) {
    if (p.name == "ssl_client") {
      // The `o` line names the origin, so a subpackage is matched under the package it was built
      // from.
      EXPECT_EQ(p.source_name, "busybox");
      EXPECT_EQ(
          p.purl,
          "pkg:apk/alpine/ssl_client@1.36.1-r15?arch=x86_64&distro=alpine-3.19.1&upstream=busybox");
    }
    if (p.name == "@babel/core") {
      // The scope's @ is written as %40, because a plain @ separates name and version in a purl.
      EXPECT_EQ(p.purl, "pkg:npm/%40babel/core@7.1.0");
    }
    if (p.name == "Requests") {
      // The purl uses the lower-case PyPI name, while the package itself keeps the spelling of its
      // metadata.
      EXPECT_EQ(p.purl, "pkg:pypi/requests@2.31.0");
      EXPECT_EQ(p.locations[0],
                "/usr/lib/python3/site-packages/Requests-2.31.0.dist-info/METADATA");
    }
  }
}

TEST(Catalogers, GoBinaryGivesItsModulesAndTheGoVersionHelmPrints) {
  const std::string helm = std::string(ZX_SOURCE_DIR) + "/tools/bin/helm";
  ASSERT_TRUE(std::filesystem::exists(helm)) << "make build installs tools/bin/helm";
  std::string printed = Sh("'" + helm + "' version");
  size_t at = printed.find("GoVersion:\"");
  ASSERT_NE(at, std::string::npos);
  // `GoVersion:"` is 11 characters long, so at + 11 is the first character of the value and the
  // next quote ends it. From `GoVersion:"go1.22.5"` this takes "go1.22.5".
  std::string go_version = printed.substr(at + 11, printed.find('"', at + 11) - at - 11);

  LayerBuilder l;
  // The script is executable but is no Go binary; the location check in the loop fails if it
  // produces a package.
  l.Copy("usr/local/bin/helm", helm, 0755).File("usr/bin/script", "#!/bin/sh\necho hi\n", 0755);
  Catalogue cat = CatalogueOf({l.Pack()});
  // The loop's checks pass silently when a package is absent, so these flags record that the two
  // expected ones were seen.
  bool stdlib = false, yaml = false;
  for (const auto& p : cat.packages) {
    EXPECT_EQ(p.type, "go-module");
    EXPECT_EQ(p.locations, std::vector<std::string>{"/usr/local/bin/helm"});
    if (p.name == "stdlib") {
      stdlib = true;
      EXPECT_EQ(p.version, go_version);
      // substr(2) drops the "go" prefix: "go1.22.5" becomes "1.22.5" in the CPE.
      EXPECT_EQ(p.cpes[0], "cpe:2.3:a:golang:go:" + go_version.substr(2) + ":*:*:*:*:*:*:*");
    }
    if (p.name == "sigs.k8s.io/yaml") yaml = true;
  }
  EXPECT_TRUE(stdlib);
  EXPECT_TRUE(yaml);
  EXPECT_GT(cat.packages.size(), 50u);
}

TEST(Catalogers, JavaArchivesNestedAndByManifest) {
  const std::string pom =
      "#Generated by Maven\ngroupId=com.fasterxml.jackson.core\nartifactId=jackson-databind\n"
      "version=2.12.7\n";
  // The manifest here names nothing, so the coordinates have to come from pom.properties, whose
  // first line is a comment to be skipped.
  const std::string inner = Zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                                 {"META-INF/maven/com.fasterxml.jackson.core/jackson-databind/"
                                  "pom.properties",
                                  pom},
                                 {"com/fasterxml/Thing.class", "\xca\xfe\xba\xbe"}});
  // A jar that has only a manifest; its group comes from the bundle name.
  const std::string manifest_only = Zip(
      {{"META-INF/MANIFEST.MF",
        "Manifest-Version: 1.0\r\nBundle-SymbolicName: org.example.util;singleton:=true\r\n"
        "Implementation-Version: 3.1\r\n .4\r\n\r\nName: other\r\nImplementation-Version: 9\r\n"}});
  // Neither index: nothing is guessed from the file name.
  const std::string unindexed = Zip({{"a/B.class", "\xca\xfe"}});
  const std::string war = Zip({{"META-INF/maven/org.example/shop/pom.properties",
                                "groupId=org.example\nartifactId=shop\nversion=1.0-SNAPSHOT\n"},
                               {"WEB-INF/lib/jackson-databind-2.12.7.jar", inner},
                               {"WEB-INF/lib/util-3.1.4.jar", manifest_only},
                               {"WEB-INF/lib/plain-1.0.jar", unindexed}});
  LayerBuilder l;
  // broken.jar starts with the zip signature but cannot be read as an archive. Unlike a broken rpm
  // database, it adds no package and does not fail the catalogue.
  l.File("srv/shop.war", war).File("opt/lib/broken.jar", "PK\x03\x04 not really a zip");
  Catalogue cat = CatalogueOf({l.Pack()});
  std::set<std::string> got;
  for (const auto& p : cat.packages) {
    EXPECT_EQ(p.type, "java-archive");
    got.insert(p.purl + " " + p.locations.at(0));
  }
  // A nested jar is located as outer path, colon, inner path. For util, the bundle name loses its
  // ";singleton" part and splits at the last dot into org.example and util. The manifest line "
  // .4" starts with a space and so continues "3.1", giving 3.1.4; the version 9 belongs to a later
  // section and is ignored.
  EXPECT_EQ(got, (std::set<std::string>{
                     "pkg:maven/org.example/shop@1.0-SNAPSHOT /srv/shop.war",
                     "pkg:maven/com.fasterxml.jackson.core/jackson-databind@2.12.7 "
                     "/srv/shop.war:WEB-INF/lib/jackson-databind-2.12.7.jar",
                     "pkg:maven/org.example/util@3.1.4 /srv/shop.war:WEB-INF/lib/util-3.1.4.jar",
                 }));
  for (const auto& p : cat.packages) {
    if (p.name == "jackson-databind") {
      // The name field holds the artifact alone; this joins it with the group.
      EXPECT_EQ(MavenCoordinates(p), "com.fasterxml.jackson.core:jackson-databind");
    }
  }
}

TEST(Catalogers, GemsDotnetAndAuditableRustBinaries) {
  // The list covers a local root crate, a registry crate and a build-time one. The first two are
  // expected in the catalogue, while cc, of kind "build", is not.
  const std::string audit =
      R"({"packages":[{"name":"app","version":"0.1.0","source":"local","root":true},)"
      R"({"name":"tokio","version":"1.18.3","source":"crates.io","dependencies":[0]},)"
      R"({"name":"cc","version":"1.0.79","source":"crates.io","kind":"build"}]})";
  const std::string dir = ScratchDir();
  std::ofstream(dir + "/audit.z", std::ios::binary) << Deflate(audit);
  // Adding the section to a copy of /bin/true gives a genuine ELF file with a dependency list,
  // without needing a Rust toolchain.
  Sh("objcopy --add-section .dep-v0='" + dir + "/audit.z' /bin/true '" + dir + "/app'");
  LayerBuilder l;
  // The rack summary contains text that looks like a name assignment but sits inside a string. The
  // json gemspec uses another block variable and wraps its version in Gem::Version.new. The
  // gemspec under gems/ is outside a specifications folder and is ignored. In deps.json the key
  // holds "name/version", and the entry of type "project" is left out. The plain /bin/true has no
  // list, so it adds nothing.
  l.File("usr/local/bundle/specifications/rack-2.2.3.gemspec",
         "# -*- encoding: utf-8 -*-\nGem::Specification.new do |s|\n"
         "  s.name = \"rack\".freeze\n  s.version = \"2.2.3\"\n"
         "  s.summary = \"s.name = 'not this'\".freeze\nend\n")
      .File("usr/lib/ruby/gems/3.1.0/specifications/default/json-2.6.1.gemspec",
            "Gem::Specification.new do |spec|\n  spec.name = 'json'\n"
            "  spec.version = Gem::Version.new('2.6.1')\nend\n")
      .File("usr/lib/ruby/gems/3.1.0/gems/rack-2.2.3/rack.gemspec", "s.name = 'source tree'\n")
      .File("app/Shop.deps.json",
            R"({"runtimeTarget":{"name":".NETCoreApp,Version=v8.0"},"libraries":{)"
            R"("Shop/1.0.0":{"type":"project"},)"
            R"("Newtonsoft.Json/12.0.3":{"type":"package","sha512":"sha512-x"}}})")
      .Copy("usr/local/bin/app", dir + "/app", 0755)
      .Copy("usr/bin/true", "/bin/true", 0755);
  Catalogue cat = CatalogueOf({l.Pack()});
  std::set<std::string> got;
  for (const auto& p : cat.packages) got.insert(p.type + " " + p.purl + " " + p.locations.at(0));
  EXPECT_EQ(got, (std::set<std::string>{
                     "gem pkg:gem/rack@2.2.3 /usr/local/bundle/specifications/rack-2.2.3.gemspec",
                     "gem pkg:gem/json@2.6.1 "
                     "/usr/lib/ruby/gems/3.1.0/specifications/default/json-2.6.1.gemspec",
                     "dotnet pkg:nuget/Newtonsoft.Json@12.0.3 /app/Shop.deps.json",
                     "rust-crate pkg:cargo/app@0.1.0 /usr/local/bin/app",
                     "rust-crate pkg:cargo/tokio@1.18.3 /usr/local/bin/app",
                 }));
  // A section that does not inflate is no list.
  EXPECT_FALSE(ReadCargoAuditable("not an elf").has_value());
  std::ofstream(dir + "/bad.z", std::ios::binary) << "not zlib";
  Sh("objcopy --add-section .dep-v0='" + dir + "/bad.z' /bin/true '" + dir + "/bad'");
  // Here the file is valid ELF and has the section, so the missing result comes from the inflate
  // step, not from the ELF check above.
  EXPECT_FALSE(ReadCargoAuditable(ReadFile(dir + "/bad")).has_value());
}

}  // namespace
}  // namespace zx::vulscan
