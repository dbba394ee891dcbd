import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// How the preview is looked at: a .cube LUT with its blend (the preview only, never the
// output), the histogram of what is shown, and the noise-map overlay switch.
Section {
    id: look
    title: "Look (preview only)"
    property alias noiseMap: noiseMapSwitch.checked

    function refresh() { histogram.bins = backend.computeHistogram(); histogram.requestPaint() }
    Connections {
        target: backend
        function onPreviewChanged() { look.refresh() }
        function onOriginalPreviewReady() { look.refresh() }
        function onPreviewModeChanged() { look.refresh() }
        function onLutChanged() { look.refresh() }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Button {
            objectName: "lutLoadButton"
            text: "Load LUT…"
            onClicked: lutDialog.open()
        }
        Text {
            objectName: "lutName"
            text: backend.lutName !== "" ? backend.lutName : "No LUT"
            color: backend.lutName !== "" ? Theme.text : Theme.dim
            font.pixelSize: Theme.body
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Switch {
            objectName: "lutSwitch"
            enabled: backend.lutName !== ""
            checked: backend.lutEnabled
            onToggled: backend.lutEnabled = checked
        }
        ToolButtonText {
            text: "×"
            enabled: backend.lutName !== ""
            onClicked: backend.clearLUT()
            tip: "Remove the LUT"
        }
    }
    ParamSlider {
        label: "LUT blend"
        enabled: backend.lutEnabled
        from: 0; to: 1; stepSize: 0.05; decimals: 2
        value: backend.lutBlend
        onMoved: function(v) { backend.lutBlend = v }
        tip: "How much of the LUT is applied: 0 shows the frame as recorded, 1 the full look"
    }

    Canvas {
        id: histogram
        objectName: "histogram"
        property var bins: ({})
        Layout.fillWidth: true
        Layout.preferredHeight: 90
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = Theme.viewer
            ctx.fillRect(0, 0, width, height)
            var channels = [["luma", "rgba(212,212,212,0.35)"], ["r", "rgba(230,80,70,0.6)"],
                            ["g", "rgba(100,200,110,0.6)"], ["b", "rgba(90,140,240,0.6)"]]
            for (var c = 0; c < channels.length; ++c) {
                var list = bins[channels[c][0]]
                if (!list)
                    continue
                ctx.strokeStyle = channels[c][1]
                ctx.beginPath()
                for (var i = 0; i < list.length; ++i) {
                    var x = i / 255 * width, y = height - list[i] * (height - 4)
                    if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y)
                }
                ctx.stroke()
            }
        }
    }

    Switch {
        id: noiseMapSwitch
        objectName: "noiseMapSwitch"
        Layout.fillWidth: true
        text: "Noise map over the frame"
        enabled: backend.hasOriginal
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: "Shades an 8 × 6 grid by the local noise of what is shown: brighter cells are noisier"
    }

    FileDialog {
        id: lutDialog
        title: "Load a LUT"
        nameFilters: ["Cube LUTs (*.cube *.CUBE)", "All files (*)"]
        onAccepted: backend.loadLUT(String(selectedFile))
    }
}
