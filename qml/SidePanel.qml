import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The job: how to denoise, the measured noise and motion, and rendering with its progress.
Rectangle {
    id: panel
    objectName: "sidePanel"
    color: Theme.panel
    signal formatChosen()

    readonly property var formats: [
        { text: "Same kind as the source", code: 0 },
        { text: "ProRes RAW movie", code: 1 },
        { text: "DNG sequence", code: 2 },
        { text: "Blackmagic RAW", code: 3 },
        { text: "CineForm movie", code: 5 }
    ]

    Flickable {
        id: scroll
        anchors.fill: parent
        anchors.bottomMargin: render.height
        contentHeight: column.implicitHeight + 16
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            objectName: "sideColumn"
            width: scroll.width - 32
            x: 16
            spacing: 10

            Item { Layout.preferredHeight: 4 }

            Section {
                title: "Denoise"
                Text { text: "Temporal filter"; color: Theme.text; font.pixelSize: Theme.body }
                ComboBox {
                    id: modeBox
                    objectName: "modeBox"
                    Layout.fillWidth: true
                    textRole: "text"
                    valueRole: "mode"
                    model: [
                        { text: "VST bilateral — fast, the standard", mode: 2 },
                        { text: "HQ — slower, finest detail", mode: 3 },
                        { text: "Guided NLM — for heavy motion", mode: 0 }
                    ]
                    currentIndex: Math.max(0, indexOfValue(backend.tfMode))
                    onActivated: backend.tfMode = currentValue
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "How neighbouring frames are blended after they are aligned to each other"
                }
                ParamSlider {
                    label: "Strength"
                    from: 0.1; to: 4.0; stepSize: 0.1; decimals: 1
                    value: backend.strength
                    onMoved: function(v) { backend.strength = v }
                    tip: "How hard noise is pushed down. Higher is cleaner, but fine texture may soften"
                }
                ParamSlider {
                    label: "Frames blended"
                    from: 1; to: 16; stepSize: 1; decimals: 0
                    value: backend.windowSize
                    onMoved: function(v) { backend.windowSize = Math.round(v) }
                    tip: "How many neighbouring frames are combined for each frame. More frames, less noise, more time"
                }
                ParamSlider {
                    label: "Spatial smoothing"
                    from: 0; to: 2; stepSize: 0.05; decimals: 2
                    value: backend.spatialStrength
                    onMoved: function(v) { backend.spatialStrength = v }
                    tip: "Extra smoothing inside each frame, for one-frame clips and the preview. 0 is off"
                }
                Switch {
                    objectName: "cnnSwitch"
                    Layout.fillWidth: true
                    text: backend.cnnAvailable ? "Neural clean-up pass" : "Neural clean-up (not installed)"
                    enabled: backend.cnnAvailable
                    checked: backend.useCNN
                    onToggled: backend.useCNN = checked
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "A small neural network removes what noise is left, when its weights are installed"
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text { text: "Frames"; color: Theme.text; font.pixelSize: Theme.body; Layout.fillWidth: true }
                    SpinBox {
                        objectName: "startFrameBox"
                        from: 0; to: Math.max(0, backend.frameCount - 1)
                        value: backend.startFrame
                        editable: true
                        implicitWidth: 100
                        onValueModified: backend.startFrame = value
                        ToolTip.visible: hovered
                        ToolTip.delay: 600
                        ToolTip.text: "First frame to render"
                    }
                    Text { text: "to"; color: Theme.dim; font.pixelSize: Theme.body }
                    SpinBox {
                        objectName: "endFrameBox"
                        from: 0; to: Math.max(0, backend.frameCount)
                        value: backend.endFrame
                        editable: true
                        implicitWidth: 100
                        textFromValue: function(v) { return v === 0 ? "end" : String(v) }
                        valueFromText: function(t) { return t === "end" ? 0 : parseInt(t) }
                        onValueModified: backend.endFrame = value
                        ToolTip.visible: hovered
                        ToolTip.delay: 600
                        ToolTip.text: "Stop before this frame; 'end' renders to the last frame"
                    }
                }
                Text { text: "Output"; color: Theme.text; font.pixelSize: Theme.body }
                ComboBox {
                    id: formatBox
                    objectName: "formatBox"
                    Layout.fillWidth: true
                    textRole: "text"
                    valueRole: "code"
                    model: panel.formats
                    currentIndex: Math.max(0, indexOfValue(backend.outputFormat))
                    function available(code) { return backend.availableOutputFormats.indexOf(code) >= 0 }
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        width: formatBox.width
                        text: modelData.text + (formatBox.available(modelData.code) ? "" : "  (not for this clip)")
                        enabled: formatBox.available(modelData.code)
                        highlighted: formatBox.highlightedIndex === index
                    }
                    onActivated: {
                        backend.outputFormat = currentValue
                        panel.formatChosen()
                    }
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "What the denoised clip is written as. Formats this clip cannot be written to are greyed"
                }
            }

            Section {
                title: "Noise profile"
                GridLayout {
                    visible: backend.noiseProfileValid
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 4
                    Layout.fillWidth: true
                    Repeater {
                        model: [
                            ["Black level", backend.noiseBlackLevel.toFixed(1)],
                            ["Shot gain", backend.noiseShotGain.toFixed(3)],
                            ["Read noise", backend.noiseReadNoise.toFixed(1)],
                            ["Sigma", backend.noiseSigma.toFixed(1)]
                        ]
                        delegate: RowLayout {
                            required property var modelData
                            Layout.columnSpan: 2
                            Layout.fillWidth: true
                            Text { text: modelData[0]; color: Theme.dim; font.pixelSize: Theme.body; Layout.fillWidth: true }
                            Text { text: modelData[1]; color: Theme.text; font.pixelSize: Theme.body; font.family: Theme.mono }
                        }
                    }
                }
                Text {
                    objectName: "noiseNote"
                    visible: backend.noiseProfileNote !== ""
                    text: backend.noiseProfileNote
                    color: Theme.warn
                    font.pixelSize: Theme.small
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Text {
                    visible: !backend.noiseProfileValid
                    text: "Drag a rectangle over a flat, evenly lit area of the frame. Without one, Quenra measures the first frame itself."
                    color: Theme.dim
                    font.pixelSize: Theme.small
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }

            Section {
                title: "Motion"
                RowLayout {
                    Layout.fillWidth: true
                    Button {
                        objectName: "analyzeButton"
                        text: backend.isAnalyzing ? "Analysing…" : "Analyse motion"
                        enabled: backend.inputPath !== "" && !backend.isAnalyzing && !backend.processing
                        onClicked: backend.analyzeMotion()
                        ToolTip.visible: hovered
                        ToolTip.delay: 600
                        ToolTip.text: "Measures how much the picture moves between frames, to suggest a preset"
                    }
                    BusyIndicator {
                        running: backend.isAnalyzing
                        visible: running
                        implicitWidth: 22
                        implicitHeight: 22
                    }
                }
                Text {
                    objectName: "motionHint"
                    visible: backend.motionHint !== ""
                    text: backend.motionAvg.toFixed(1) + " px   " + backend.motionHint
                    color: Theme.text
                    font.pixelSize: Theme.body
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }
    }

    // Rendering stays in view at the bottom of the panel.
    Rectangle {
        id: render
        anchors.bottom: parent.bottom
        width: parent.width
        height: renderColumn.implicitHeight + 28
        color: Theme.raised
        Rectangle { width: parent.width; height: 1; color: Theme.line }

        ColumnLayout {
            id: renderColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Button {
                    objectName: "startButton"
                    text: "Render denoised clip"
                    highlighted: true
                    Layout.fillWidth: true
                    implicitHeight: 40
                    enabled: !backend.processing && backend.inputPath !== "" && backend.outputPath !== ""
                    onClicked: backend.startDenoise()
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Write the whole clip denoised to the output (Ctrl+Enter)"
                }
                Button {
                    objectName: "cancelButton"
                    text: "Cancel"
                    implicitHeight: 40
                    enabled: backend.processing
                    onClicked: backend.cancelDenoise()
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Stop after the current frame; what is written stays a valid, shorter clip (Esc)"
                }
            }
            ProgressBar {
                objectName: "progressBar"
                Layout.fillWidth: true
                from: 0
                to: 100
                value: backend.progressPercent
            }
            Text {
                objectName: "jobFailure"
                visible: !backend.processing && backend.jobFailure !== ""
                text: backend.jobFailure
                color: Theme.warn
                font.pixelSize: Theme.small
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 3
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: backend.processing || backend.progressPercent > 0 ? backend.progressPercent + " %" : "Idle"
                    color: Theme.text
                    font.pixelSize: Theme.body
                    font.family: Theme.mono
                }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "etaText"
                    visible: backend.processing
                    text: backend.fpsValue.toFixed(1) + " fps   " + backend.etaText
                    color: Theme.dim
                    font.pixelSize: Theme.body
                    font.family: Theme.mono
                }
            }
        }
    }
}
