// Dialogs (GTK on Linux): open, save, message, ask, confirm. Files chosen are added to the
// file access plugin's run-time allowances.
#include <gtk/gtk.h>

#include <filesystem>

#include <boost/json.hpp>

#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

// Carries one open or save call from Handle to OnFileResponse, since Handle returns before the
// user answers. It is allocated with new and freed by the response handler.
struct FileRequest {
  zx::app::Invocation inv;
  std::shared_ptr<PathScope> scope;
  bool save = false;
  bool multiple = false;
  bool directory = false;
  // Points into the plugin object, so the plugin must still exist when the dialog answers.
  bool* open = nullptr;  // the plugin's mark of an open file dialog, cleared on the answer
};

// The caller's window, which the dialog stays above and blocks while it is open.
GtkWindow* ParentOf(const zx::app::Invocation& inv) {
  // Null is a valid result: the dialog then opens without a parent.
  if (!inv.app()) return nullptr;
  zx::app::Window* window = inv.app().GetWindow(inv.caller().window_label);
  return window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
}

void OnFileResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership back from the signal's data pointer, so the request is freed on every path
  // out. This relies on one response per dialog.
  std::unique_ptr<FileRequest> req(static_cast<FileRequest*>(data));
  *req->open = false;
  // Cancelling or closing the dialog is not an error: the page gets null.
  if (response != GTK_RESPONSE_ACCEPT) {
    req->inv.Resolve(nullptr);
  } else {
    // The caller owns both the list and each name in it, hence the g_free per entry and the
    // g_slist_free after the loop.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json::array out;
    for (GSList* f = files; f; f = f->next) {
      std::string path = static_cast<char*>(f->data);
      // The path is allowed before the call is resolved, so the page can use it as soon as it has
      // the answer.
      if (req->directory)
        req->scope->AllowFolder(path);
      else
        req->scope->AllowFile(path);
      out.push_back(json::string(path));
      g_free(f->data);
    }
    g_slist_free(files);
    // The answer's shape follows the request, not the number of files: picking /a/x.txt gives the
    // text "/a/x.txt", but with `multiple` on an open it gives a list of one.
    if (req->save || !req->multiple) {
      req->inv.Resolve(out.empty() ? json::value(nullptr) : out[0]);
    } else {
      req->inv.Resolve(std::move(out));
    }
  }
  g_object_unref(dialog);
}

struct MessageRequest {
  zx::app::Invocation inv;
  bool boolean = false;
};

// OK and Yes count as true; No, Cancel and closing the window all give false. A plain message
// resolves with null whichever way it was closed.
void OnMessageResponse(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageRequest> req(static_cast<MessageRequest*>(data));
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  if (req->boolean)
    req->inv.Resolve(json::value(yes));
  else
    req->inv.Resolve(nullptr);
  // GTK itself holds a reference to a top-level window, so it must be destroyed; dropping a
  // reference would not close it.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The user's Downloads folder where it exists, else the home folder.
std::string SaveFolder() {
  std::error_code ec;
  const char* home = g_get_home_dir();
  const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  for (const std::filesystem::path& p :
       {named ? std::filesystem::path(named) : std::filesystem::path(),
        std::filesystem::path(home) / "Downloads"}) {
    // The desktop's setting may name the home folder itself as Downloads; that one is skipped so
    // that "Downloads" under home is still tried. The error code keeps a failing check from
    // throwing.
    if (!p.empty() && p != std::filesystem::path(home) && std::filesystem::is_directory(p, ec))
      return p.string();
  }
  return home;
}

// Starts GTK dialogs without waiting for them: Handle connects a response handler, shows the
// dialog and returns, and the handler resolves the call later.
class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<PathScope> scope) : scope_(std::move(scope)) {}
  std::string_view name() const override { return "dialog"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    json::object opts;
    // Options that are missing or not an object leave `opts` empty, so the defaults below apply.
    if (const auto* o = Arg(inv.args(), "options"); o && o->is_object()) opts = o->as_object();
    auto flag = [&](const char* k) {
      const auto* v = Arg(opts, k);
      // Only a JSON true switches a flag on; the number 1 or the text "true" does not.
      return v && v->is_bool() && v->as_bool();
    };
    if (command == "open" || command == "save") {
      // One file dialog at a time: a second ask while one is open is answered as cancelled.
      if (file_dialog_open_) {
        inv.Resolve(nullptr);
        return true;
      }
      // The invocation is copied, because the `inv` reference may not last until the user answers.
      auto* req = new FileRequest{
          inv, scope_, command == "save", flag("multiple"), flag("directory"), &file_dialog_open_};
      // `save` wins over `directory` when both are set.
      GtkFileChooserAction action = req->save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : req->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
      std::string title = StringArg(opts, "title");
      if (title.empty()) {
        title = req->save        ? "Save File"
                : req->directory ? "Select Folder"
                : req->multiple  ? "Open Files"
                                 : "Open File";
      }
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(title.c_str(), ParentOf(inv), action, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
      file_dialog_open_ = true;
      // GTK does not allow multiple selection in save mode, so `multiple` counts only for opening.
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), req->multiple && !req->save);
      if (req->save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
      std::string def = StringArg(opts, "defaultPath");
      // A save that names no folder starts in the user's Downloads folder where there is one,
      // else in the home folder; never in the folder the app was started from.
      if (req->save && def.find('/') == std::string::npos) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), SaveFolder().c_str());
      }
      if (!def.empty()) {
        // A bare name, a folder to start in, or a file: for a save, its folder and its name.
        std::error_code ec;
        const std::filesystem::path p(def);
        // Tested before the folder check, so a bare name stays a file name even if a folder of
        // that name exists in the working directory. For a save, "report.pdf" only fills in the
        // name, "/tmp" as an existing folder sets the start folder, and "/tmp/report.pdf" sets
        // folder "/tmp" and name "report.pdf".
        if (req->save && def.find('/') == std::string::npos) {
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), def.c_str());
        } else if (std::filesystem::is_directory(p, ec)) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), def.c_str());
        } else if (req->save) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), p.parent_path().c_str());
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), p.filename().c_str());
        } else {
          gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), def.c_str());
        }
      }
      if (const auto* filters = Arg(opts, "filters"); filters && filters->is_array()) {
        for (const auto& f : filters->as_array()) {
          if (!f.is_object()) continue;
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, StringArg(f.as_object(), "name").c_str());
          if (const auto* ex = Arg(f.as_object(), "extensions"); ex && ex->is_array()) {
            for (const auto& e : ex->as_array()) {
              if (!e.is_string()) continue;
              // "*" stands for any file, with or without an extension.
              std::string ext(e.as_string());
              // Extensions come without a dot: "png" becomes the pattern "*.png".
              gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            }
          }
          // The chooser takes over the filter's floating reference, so it is not released here.
          gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
        }
      }
      g_signal_connect(d, "response", G_CALLBACK(OnFileResponse), req);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
      return true;
    }
    if (command == "message" || command == "ask" || command == "confirm") {
      // The text and title are read from the arguments themselves, not from `options` as for file
      // dialogs.
      std::string message = StringArg(inv.args(), "message");
      std::string title = StringArg(inv.args(), "title");
      GtkButtonsType buttons = command == "message" ? GTK_BUTTONS_OK
                               : command == "ask"   ? GTK_BUTTONS_YES_NO
                                                    : GTK_BUTTONS_OK_CANCEL;
      // The text goes through "%s" so that a percent sign in it is shown and not read as a format.
      GtkWidget* d = gtk_message_dialog_new(ParentOf(inv), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                            buttons, "%s", message.c_str());
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      // Freed by OnMessageResponse. No open mark is kept here, so several message dialogs can be
      // pending at once.
      auto* req = new MessageRequest{inv, command != "message"};
      g_signal_connect(d, "response", G_CALLBACK(OnMessageResponse), req);
      gtk_widget_show_all(d);
      return true;
    }
    // False tells the caller that the command is not one of this plugin's; no answer has been
    // given.
    return false;
  }

 private:
  std::shared_ptr<PathScope> scope_;
  bool file_dialog_open_ = false;  // main thread only
};

}  // namespace

// The scope is shared with the caller, which is how chosen files become visible to other holders
// of the same scope.
std::shared_ptr<Plugin> MakeDialogPlugin(std::shared_ptr<PathScope> scope) {
  return std::make_shared<DialogPlugin>(std::move(scope));
}

}  // namespace zx::desktop
