// The dialog plugin with real GTK dialogs on a private X display, answered the way a user
// would: what the dialogs show, what they answer, and that a chosen file becomes reachable for
// the file access plugin while the same path without the dialog is not.
#include <gtk/gtk.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zx/base/atomic_file.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

class Recorder : public zx::app::Responder {
 public:
  explicit Recorder(std::shared_ptr<std::optional<test::Answer>> out) : out_(std::move(out)) {}
  void Answer(bool ok, const json::value& v) override { *out_ = test::Answer{ok, v}; }

 private:
  std::shared_ptr<std::optional<test::Answer>> out_;
};

// Runs the main loop until `done` holds (bounded).
bool Spin(const std::function<bool()>& done) {
  const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The visible top-level window of type `type`, once it is shown.
GtkWidget* WaitForDialog(GType type) {
  GtkWidget* found = nullptr;
  Spin([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

class CtxDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    ScopeValues s;
    s.allow.push_back(json::value("$HOME/**"));
    scope_ = std::make_shared<PathScope>(s, BaseFolders{home_.path(), "", "", ""});
    dialog_ = MakeDialogPlugin(scope_);
    fs_ = MakeFsPlugin(scope_);
  }
  // Invokes `command` as the page would; the answer arrives once the dialog is answered.
  std::shared_ptr<std::optional<test::Answer>> Invoke(const std::string& command,
                                                      json::object args) {
    auto out = std::make_shared<std::optional<test::Answer>>();
    zx::app::Invocation inv(zx::app::AppHandle{}, "plugin:dialog|" + command, std::move(args),
                            {"main", "main", "zxapp://localhost/index.html"},
                            std::make_unique<Recorder>(out));
    EXPECT_TRUE(dialog_->Handle(command, inv, Granted{}));
    return out;
  }
  test::Answer Await(const std::shared_ptr<std::optional<test::Answer>>& out) {
    if (!Spin([&] { return out->has_value(); })) return {false, json::value("no answer")};
    return **out;
  }

  test::TempDir home_, elsewhere_;
  std::shared_ptr<PathScope> scope_;
  std::shared_ptr<Plugin> dialog_, fs_;
};

TEST_F(CtxDialog, SaveAllowsTheChosenFileOnly) {
  const std::string chosen = elsewhere_.path() + "/notes.md";
  // Outside the scope, nothing may write there.
  EXPECT_EQ(test::Call(*fs_, "write_text_file", {{"path", chosen}, {"data", "x"}}).value,
            json::value("forbidden path: " + chosen));

  auto out = Invoke(
      "save",
      {{"options",
        {{"title", "Save File"},
         {"defaultPath", "Untitled.md"},
         {"filters", json::array{{{"name", "All Files"}, {"extensions", {"*"}}},
                                 {{"name", "Markdown"}, {"extensions", {"md"}}},
                                 {{"name", "TypeScript"}, {"extensions", {"ts", "tsx"}}}}}}}});
  GtkWidget* d = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Save File");
  auto* chooser = GTK_FILE_CHOOSER(d);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "Untitled.md");
  g_free(name);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  std::vector<std::string> names;
  for (GSList* f = filters; f; f = f->next)
    names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  g_slist_free(filters);
  EXPECT_EQ(names, (std::vector<std::string>{"All Files", "Markdown", "TypeScript"}));

  // The user picks a file outside the home folder and saves.
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(chooser, elsewhere_.path().c_str()));
  gtk_file_chooser_set_current_name(chooser, "notes.md");
  Spin([&] {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    bool ready = f && chosen == f;
    g_free(f);
    return ready;
  });
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  auto a = Await(out);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, json::value(chosen));

  // That file, and nothing beside it, can now be written.
  EXPECT_TRUE(test::Call(*fs_, "write_text_file", {{"path", chosen}, {"data", "# notes"}}).ok);
  EXPECT_EQ(zx::ReadFile(chosen).value(), "# notes");
  const std::string beside = elsewhere_.path() + "/other.md";
  EXPECT_EQ(test::Call(*fs_, "write_text_file", {{"path", beside}, {"data", "x"}}).value,
            json::value("forbidden path: " + beside));
}

TEST_F(CtxDialog, SaveStartsInDownloadsOrHomeNotTheStartFolder) {
  // The app's own folder is where it was started from; a save must not open there.
  const std::string home = g_get_home_dir(), downloads = home + "/Downloads";
  const auto started_in = std::filesystem::current_path();
  ASSERT_EQ(::chdir(elsewhere_.path().c_str()), 0);
  std::error_code ec;
  std::filesystem::remove_all(downloads, ec);
  struct Case {
    bool downloads;
    const char* default_path;
    std::string folder;
  };
  for (const auto& c : std::vector<Case>{{false, "events.csv", home},
                                         {false, "", home},
                                         {true, "events.csv", downloads},
                                         {true, "", downloads}}) {
    if (c.downloads) std::filesystem::create_directories(downloads);
    auto out = Invoke("save", {{"options", {{"defaultPath", c.default_path}}}});
    GtkWidget* d = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(d, nullptr);
    // The chooser loads its folder after it shows.
    std::string folder;
    Spin([&] {
      gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
      if (f) folder = f;
      g_free(f);
      return !folder.empty();
    });
    EXPECT_EQ(folder, c.folder) << c.default_path << " " << c.downloads;
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(Await(out).value.is_null());
  }
  std::filesystem::remove_all(downloads, ec);
  std::filesystem::current_path(started_in);
}

TEST_F(CtxDialog, CancelledOpenAllowsNothing) {
  const std::string file = elsewhere_.path() + "/a.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "a").ok());
  auto out = Invoke("open", {{"options", {{"defaultPath", file}, {"multiple", true}}}});
  GtkWidget* d = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d)));
  // A dialog the page gave no title says what it is for, not the program's name.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Open Files");
  // One file dialog at a time: a second ask is answered as cancelled and opens nothing.
  auto second = Invoke("save", {{"options", {{"defaultPath", "export.yaml"}}}});
  auto b = Await(second);
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(b.value.is_null());
  int choosers = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(t->data, GTK_TYPE_FILE_CHOOSER_DIALOG) &&
        gtk_widget_get_visible(GTK_WIDGET(t->data)))
      ++choosers;
  g_list_free(tops);
  EXPECT_EQ(choosers, 1);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  auto a = Await(out);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_FALSE(test::Call(*fs_, "read_text_file", {{"path", file}}).ok);

  // Once it is answered, the next one opens.
  auto third = Invoke("save", {{"options", {{"defaultPath", "export.yaml"}}}});
  GtkWidget* e = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(e)), "Save File");
  gtk_dialog_response(GTK_DIALOG(e), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(Await(third).value.is_null());
}

TEST_F(CtxDialog, MessagesAnswerWithTheButtonPressed) {
  struct Case {
    const char* command;
    GtkResponseType press;
    json::value answer;
  };
  for (const auto& c : std::vector<Case>{{"ask", GTK_RESPONSE_YES, json::value(true)},
                                         {"ask", GTK_RESPONSE_NO, json::value(false)},
                                         {"confirm", GTK_RESPONSE_OK, json::value(true)},
                                         {"confirm", GTK_RESPONSE_DELETE_EVENT, json::value(false)},
                                         {"message", GTK_RESPONSE_OK, json::value(nullptr)}}) {
    auto out = Invoke(c.command, {{"message", "Delete the context?"}, {"title", "Zephranox"}});
    GtkWidget* d = WaitForDialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(d, nullptr) << c.command;
    gchar* text = nullptr;
    g_object_get(d, "text", &text, nullptr);
    EXPECT_STREQ(text, "Delete the context?");
    g_free(text);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Zephranox");
    gtk_dialog_response(GTK_DIALOG(d), c.press);
    auto a = Await(out);
    EXPECT_TRUE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.answer) << c.command << " " << c.press;
  }
}

}  // namespace
}  // namespace zx::desktop
