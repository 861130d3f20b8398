#pragma once

#include <string>
#include <string_view>
#include <vector>

// The analysis of indexed texts and query words: words at the Unicode word boundaries that
// Kubernetes texts meet ("kube-system" gives kube and system; "app.kubernetes.io", "my_app"
// and "1.25" stay whole), lower-cased, without the English stop words.
namespace zephranox::searchindex {

std::vector<std::string> Analyze(std::string_view text);
// The terms of the word being typed: as Analyze, but its last term stays even when it is a stop
// word ("in" is on its way to "ingress").
std::vector<std::string> AnalyzeTyped(std::string_view text);
// Appends the terms of `text` to `out`, each followed by one space.
void AppendTerms(std::string_view text, std::string& out);
bool IsStopWord(std::string_view lowered_word);

}  // namespace zephranox::searchindex
