#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"
#include "zx/vulscan/squash.h"
#include "zx/vulscan/version.h"

// The catalogers: the packages of a squashed image tree.
//
//   dpkg       var/lib/dpkg/status and var/lib/dpkg/status.d/* (installed packages only)
//   apk        lib/apk/db/installed
//   rpm        var/lib/rpm/rpmdb.sqlite, usr/lib/sysimage/rpm/rpmdb.sqlite (opened in memory)
//   npm        node_modules/<name>/package.json and node_modules/@scope/<name>/package.json
//   python     *.dist-info/METADATA and *.egg-info/PKG-INFO
//   go-module  the build information of Go ELF executables: the main module, its dependencies
//              and the standard library ("stdlib", version "go1.22.1")
//   java-archive  *.jar, *.war, *.ear and the archives nested in them: each
//              META-INF/maven/**/pom.properties, else META-INF/MANIFEST.MF (no look-up by checksum)
//   gem        specifications/*.gemspec of installed gems
//   dotnet     *.deps.json (the "package" libraries)
//   rust-crate the dependency list that cargo-auditable embeds in ELF executables (".dep-v0")
//
// Lock files (Gemfile.lock, Cargo.lock) describe a source tree, not what an image installed, and
// are not catalogued. A package without a version is dropped.
namespace zx::vulscan {

struct Package {
  std::string name;
  std::string version;
  std::string type;  // "deb", "apk", "rpm", "npm", "python", "go-module", "java-archive", "gem",
                     // "dotnet", "rust-crate"
  std::string purl;
  std::vector<std::string> locations;  // "/var/lib/dpkg/status"
  std::string source_name;             // dpkg Source, apk origin, rpm source package; else name
  // The source package's version where it differs from the binary's: dpkg's
  // "Source: util-linux (2.38.1-5)" beside "Version: 1:2.38.1-5+b1". Empty: the binary's.
  std::string source_version;
  std::vector<std::string> cpes;       // generated CPE 2.3 names
  bool go_main_module = false;         // a Go binary's own module (its version is not compared)
};

struct Catalogue {
  std::vector<Package> packages;
  Distro distro;
};

// The version order of a package type (dpkg for "deb", semver for unknown types).
VersionScheme SchemeForType(std::string_view type);

// The files the catalogers read (and os-release); Go executables are reduced to their build
// information as they are read.
ContentPolicy CatalogerContentPolicy();

// Catalogues the tree. Fails only when a claimed database cannot be read at all (a corrupt
// rpmdb.sqlite); damaged entries of text databases are skipped.
Result<Catalogue> CataloguePackages(const ImageTree& tree);

// Parsers, one per format, for the catalogers and their tests.
std::vector<Package> ParseDpkgStatus(std::string_view text, std::string_view location,
                                     const Distro& distro);
std::vector<Package> ParseApkInstalled(std::string_view text, std::string_view location,
                                       const Distro& distro);
Result<std::vector<Package>> ParseRpmdbSqlite(std::string_view bytes, std::string_view location,
                                              const Distro& distro);
// The Go version and module text of a Go ELF binary ("go1.22.1\n" + modinfo); none for other
// files.
std::optional<std::string> ReadGoBuildInfo(std::string_view elf);
std::vector<Package> ParseGoBuildInfo(std::string_view info, std::string_view location);
// The packages of a Java archive's bytes (nested archives give locations
// "/app.war:WEB-INF/lib/x.jar").
bool IsJavaArchive(std::string_view path);
std::vector<Package> ParseJavaArchive(std::string_view bytes, std::string_view location);
// An installed gem's specification (Ruby source, read for its name and version).
std::optional<Package> ParseGemspec(std::string_view text, std::string_view location);
std::vector<Package> ParseDepsJson(std::string_view text, std::string_view location);
// The inflated JSON of an ELF's ".dep-v0" section; none for other files.
std::optional<std::string> ReadCargoAuditable(std::string_view elf);
std::vector<Package> ParseCargoAuditable(std::string_view json, std::string_view location);
// The group:artifact of a Maven package, from its PURL ("pkg:maven/g/a@v" -> "g:a").
std::string MavenCoordinates(const Package& p);

}  // namespace zx::vulscan
