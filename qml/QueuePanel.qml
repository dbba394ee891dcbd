import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The batch queue under the frame: clips lined up (the current one, or files dropped here),
// reordered by dragging, each with its status and progress; and the watch folder that feeds it.
Rectangle {
    id: queue
    objectName: "queuePanel"
    color: Theme.panel
    implicitHeight: 190

    function outputFor(path) {
        var slash = path.lastIndexOf("/")
        var dot = path.lastIndexOf(".")
        return dot > slash + 1 ? path.substring(0, dot) + "_denoised" + path.substring(dot) : path + "_denoised"
    }
    function addPath(path) { backend.addToQueue(path, outputFor(path)) }

    Rectangle { width: parent.width; height: 1; color: Theme.line }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Text {
                text: "QUEUE  " + backend.queueCount
                color: Theme.dim
                font.pixelSize: Theme.small
                font.letterSpacing: 1.2
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            ToolButtonText {
                objectName: "queueAddButton"
                text: "Add current clip"
                enabled: backend.inputPath !== "" && backend.outputPath !== ""
                onClicked: backend.addToQueue(backend.inputPath, backend.outputPath)
                tip: "Queue the open clip with its output and the current settings; an idle queue starts at once"
            }
            ToolButtonText {
                objectName: "queueStartButton"
                text: "Start"
                enabled: !backend.isQueueRunning && backend.queueCount > 0
                onClicked: backend.startQueue()
                tip: "Work through the pending clips, one after another"
            }
            ToolButtonText {
                objectName: "queueCancelButton"
                text: "Cancel"
                enabled: backend.isQueueRunning
                onClicked: backend.cancelQueue()
                tip: "Stop the running clip after its current frame; the others stay pending"
            }
            ToolButtonText {
                text: "Clear"
                enabled: !backend.isQueueRunning && backend.queueCount > 0
                onClicked: backend.clearQueue()
                tip: "Remove every clip from the queue"
            }
            Rectangle { width: 1; height: 20; color: Theme.line }
            ToolButtonText {
                objectName: "watchButton"
                text: backend.isWatching ? "Watching" : "Watch folder…"
                checkable: true
                checked: backend.isWatching
                onClicked: backend.isWatching ? backend.stopWatchFolder() : watchDialog.open()
                tip: backend.isWatching ? "Stop watching " + backend.watchFolderPath
                                        : "Queue every new clip that arrives in a folder, once it has been copied whole"
            }
            Text {
                objectName: "watchFolderText"
                visible: backend.isWatching
                text: backend.watchFolderPath
                color: Theme.accent
                font.pixelSize: Theme.small
                elide: Text.ElideMiddle
                Layout.maximumWidth: 260
            }
        }

        ListView {
            id: list
            objectName: "queueList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            model: backend.queueModel
            ScrollBar.vertical: ScrollBar {}

            delegate: Item {
                id: row
                required property var modelData
                required property int index
                width: list.width
                height: 30

                Rectangle {
                    id: body
                    width: row.width
                    height: row.height
                    radius: 3
                    color: handle.drag.active ? Theme.accentDim : Theme.raised
                    Drag.active: handle.drag.active
                    Drag.source: row
                    Drag.hotSpot.y: height / 2
                    states: State {
                        when: handle.drag.active
                        ParentChange { target: body; parent: list }
                    }

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 4
                        spacing: 8
                        Text {
                            text: "≡"
                            color: Theme.faint
                            font.pixelSize: Theme.title
                            MouseArea {
                                id: handle
                                anchors.fill: parent
                                anchors.margins: -6
                                cursorShape: Qt.SizeVerCursor
                                drag.target: body
                                drag.axis: Drag.YAxis
                                onReleased: {
                                    var to = Math.max(0, Math.min(backend.queueCount - 1,
                                             list.indexAt(10, body.mapToItem(list.contentItem, 0, body.height / 2).y)))
                                    body.x = 0
                                    body.y = 0
                                    if (to >= 0 && to !== row.index)
                                        backend.moveQueueItem(row.index, to)
                                }
                            }
                        }
                        Text {
                            text: row.modelData.filename
                            color: Theme.text
                            font.pixelSize: Theme.body
                            elide: Text.ElideMiddle
                            Layout.preferredWidth: 220
                        }
                        ProgressBar {
                            from: 0; to: 100
                            value: row.modelData.progressPercent
                            Layout.fillWidth: true
                        }
                        Text {
                            text: row.modelData.message !== "" ? row.modelData.message : row.modelData.status
                            color: row.modelData.status === "done" ? Theme.good
                                 : row.modelData.status === "failed" ? Theme.warn
                                 : row.modelData.status === "processing" ? Theme.accent : Theme.dim
                            font.pixelSize: Theme.small
                            font.family: Theme.mono
                            Layout.preferredWidth: 130
                        }
                        ToolButtonText {
                            text: "×"
                            enabled: row.modelData.status !== "processing"
                            onClicked: backend.removeFromQueue(row.index)
                            tip: "Remove from the queue"
                        }
                    }
                }
            }

            Text {
                anchors.centerIn: parent
                visible: backend.queueCount === 0
                text: "Drop clips here, or add the open clip, to render them one after another"
                color: Theme.faint
                font.pixelSize: Theme.small
            }
        }
    }

    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: function(drop) {
            for (var i = 0; i < drop.urls.length; ++i) {
                var url = String(drop.urls[i])
                queue.addPath(url.startsWith("file://") ? decodeURIComponent(url.substring(7)) : url)
            }
        }
    }

    FolderDialog {
        id: watchDialog
        title: "Watch a folder for new clips"
        onAccepted: {
            var url = String(selectedFolder)
            backend.startWatchFolder(url.startsWith("file://") ? decodeURIComponent(url.substring(7)) : url)
        }
    }
}
