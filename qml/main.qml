import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Universal
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Window

ApplicationWindow {
    id: root
    objectName: "mainWindow"
    width: 1440
    height: 860
    minimumWidth: 1040
    minimumHeight: 640
    visible: true
    title: backend.inputPath === "" ? "Quenra" : "Quenra — " + fileName(backend.inputPath)
    color: Theme.window

    // A picked DNG stands for its sequence: the folder holding it.
    function clipPathOf(url) {
        var path = String(url)
        if (path.toLowerCase().endsWith(".dng"))
            path = path.substring(0, path.lastIndexOf("/"))
        return path
    }
    function fileName(path) {
        var s = String(path)
        return s.substring(s.lastIndexOf("/") + 1)
    }
    function openClip(url) {
        backend.inputPath = clipPathOf(url)
        suggestOutput()
        frameView.resetView()
        backend.loadPreview()
    }
    // Output beside the input, of the kind the chosen format writes: a folder for DNG, a movie
    // otherwise; never the input itself.
    function suggestOutput() {
        var out = backend.outputPath
        if (out === "" || out === backend.inputPath)
            out = backend.inputPath + "_denoised"
        var slash = out.lastIndexOf("/")
        var dot = out.lastIndexOf(".")
        var stem = dot > slash + 1 ? out.substring(0, dot) : out
        if (backend.outputFormat === 1 && !out.toLowerCase().endsWith(".mov"))
            out = stem + ".mov"
        else if (backend.outputFormat === 2)
            out = stem
        backend.outputPath = out
    }

    header: TopBar {
        onOpenClipRequested: clipDialog.open()
        onOpenFolderRequested: clipFolderDialog.open()
        onChooseOutputRequested: backend.outputFormat === 2 ? outputFolderDialog.open() : outputFileDialog.open()
    }

    footer: StatusBar {}

    RowLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            ViewToolBar {
                id: viewTools
                Layout.fillWidth: true
                view: frameView
            }
            FrameView {
                id: frameView
                objectName: "frameView"
                Layout.fillWidth: true
                Layout.fillHeight: true
                patchTool: viewTools.patchTool
                onClipDropped: function(url) { root.openClip(url) }
            }
            Scrubber {
                Layout.fillWidth: true
            }
        }

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Theme.line
        }

        SidePanel {
            Layout.fillHeight: true
            Layout.preferredWidth: 340
            onFormatChosen: root.suggestOutput()
        }
    }

    Onboarding {
        id: onboarding
        objectName: "onboarding"
    }
    Component.onCompleted: {
        // A job asking for the CNN without its weights would fail: offer it only when installed.
        if (!backend.cnnAvailable)
            backend.useCNN = false
        if (backend.isFirstLaunch)
            onboarding.open()
        if (backend.inputPath !== "")
            openClip(backend.inputPath)
    }

    FileDialog {
        id: clipDialog
        title: "Open a clip: a movie, or one DNG of a sequence"
        nameFilters: ["RAW clips (*.mov *.MOV *.dng *.DNG *.braw *.mxf *.crm *.ari)", "All files (*)"]
        onAccepted: root.openClip(selectedFile)
    }
    FolderDialog {
        id: clipFolderDialog
        title: "Open a DNG sequence folder"
        onAccepted: root.openClip(selectedFolder)
    }
    FileDialog {
        id: outputFileDialog
        title: "Save the denoised movie as"
        fileMode: FileDialog.SaveFile
        nameFilters: ["QuickTime movies (*.mov)"]
        onAccepted: backend.outputPath = String(selectedFile)
    }
    FolderDialog {
        id: outputFolderDialog
        title: "Write the denoised DNG sequence into"
        onAccepted: backend.outputPath = String(selectedFolder)
    }

    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        onActivated: backend.startDenoise()
    }
    Shortcut {
        sequence: "Esc"
        enabled: backend.processing
        onActivated: backend.cancelDenoise()
    }
    Shortcut {
        sequence: "Space"
        enabled: backend.hasDenoised
        onActivated: frameView.toggleBeforeAfter()
    }
    Shortcut {
        sequence: "F"
        onActivated: frameView.zoomFit = true
    }
    Shortcut {
        sequence: "1"
        onActivated: frameView.zoomFit = false
    }
    Shortcut {
        sequence: "S"
        enabled: backend.hasDenoised
        onActivated: frameView.split = !frameView.split
    }
    Shortcut {
        sequence: "P"
        onActivated: viewTools.patchTool = !viewTools.patchTool
    }
    Shortcut {
        sequence: "Ctrl+O"
        onActivated: clipDialog.open()
    }

    onClosing: function(close) {
        // Quitting cancels a running job and waits for it, so its output is a valid shorter clip.
        if (backend.processing)
            backend.cancelDenoise()
    }
}
