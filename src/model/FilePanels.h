#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace model {

// What one open panel asks for.
struct PanelRequest
{
    enum class Kind
    {
        destinationFolder, // one folder of this computer; new folders may be made in the panel
        filesAndFolders,   // any number of files and folders, picked together
        appPackage         // one .ipa file
    };

    Kind kind = Kind::destinationFolder;
    QString prompt;      // the accept button: "Copy Here", "Copy to Phone", "Install"
    QString message;     // the sentence the panel shows
    QString startFolder; // where the panel opens; empty: its own default
};

// The open panels the file actions ask with ("Copy Here", "Copy to Phone", "Install"). The window
// provides them (file dialogs shown with open(), never exec()); tests replace them.
class FilePanels
{
public:
    virtual ~FilePanels() = default;

    // Shows a panel and returns at once. `chosen` runs later on the main thread, with the absolute
    // paths picked, only when the user accepted; a cancelled panel never calls it.
    virtual void open(PanelRequest request, std::function<void(QStringList paths)> chosen) = 0;
};

} // namespace model
