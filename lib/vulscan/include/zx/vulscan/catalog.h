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
//
// Java archives, gems, .NET and Rust are not catalogued. A package without a version is dropped.
namespace zx::vulscan {

struct Package {
  std::string name;
  std::string version;
  std::string type;  // "deb", "apk", "rpm", "npm", "python", "go-module"
  std::string purl;
  std::vector<std::string> locations;  // "/var/lib/dpkg/status"
  std::string source_name;             // dpkg Source, apk origin, rpm source package; else name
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

}  // namespace zx::vulscan
