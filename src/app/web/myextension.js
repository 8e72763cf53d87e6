// The page's extension object, `myextension`, and its render-side handler. The program injects
// this script into the page's main world when the document is created, so the object exists
// before any page script runs. Each function checks its arguments, hands the message to the
// program over the web channel and answers at once; the program answers later by calling the
// page's own functions (updateMBReg, updateVar, updateMBWrite, updateTxt).
//
// The program wraps the web channel's client library and this text in one function (see
// webenginebrowser.cpp), so that nothing but `myextension` becomes a global of the page. It
// gives `ownPages`: the path of the page the settings name, and its folder's path ending in "/"
// (empty when only the page itself counts).
//
// The script runs in every document of every frame. Only the operator's own documents get the
// extension: the page, files in its folder or below, and the program's own pages; in a sub-frame
// only when the browser lets the frame reach the page (same origin). A frame's extension is its
// own object: its messages name the frame, and the program checks the file the frame shows (a
// symbolic link may lead out of the folder, which only the program can see). Web pages, files of
// other folders and the engine's error pages get nothing, and the program refuses their
// messages besides.

(function () {
    'use strict';

    // Where the page's script finds the maker of a frame's extension: not a name a page can
    // stumble on, and shared by the frames of one page.
    const frameExtensionKey = Symbol.for('qorvil.myextension.forFrame');

    // The decoded path of a file: address; null for anything else.
    function filePath() {
        if (location.protocol !== 'file:' || location.host !== '') return null;
        try {
            return decodeURIComponent(location.pathname);
        } catch (e) {
            return null;
        }
    }

    function isOwnDocument() {
        if (location.protocol === 'qrc:') return true;
        const path = filePath();
        if (path === null) return false;
        return path === ownPages.page || (ownPages.folder !== '' && path.startsWith(ownPages.folder));
    }

    if (!isOwnDocument()) return;

    if (window !== window.top) {
        try {
            const makeExtension = window.top[frameExtensionKey];
            if (typeof makeExtension === 'function') window.myextension = makeExtension(location.href);
        } catch (e) {
            // Another origin: no extension here.
        }
        return;
    }

    // Messages wait here, in the order the page made them, until the channel is up.
    const pending = [];
    let bridge = null;

    function sendProcessMessage(name, args, frame) {
        if (bridge) {
            bridge.processMessage(name, args, frame);
        } else {
            pending.push([name, args, frame]);
        }
    }

    // The engine installs its transport as `qt.webChannelTransport` on the window (on the object
    // the name `qt` holds then, or on a new one it puts there) around the time the page's first
    // scripts run, and delivers every answer of the program through what that name holds at the
    // time. A page's own `let qt` or `const qt` only hides the name from the page's scripts: the
    // transport is looked for on the window. A page's `var qt` (or `window.qt = …`) takes the name
    // over: an object of the page's gets the transport added, and anything else cuts the channel,
    // which the page's console then says at once.
    function transport() {
        const qt = window.qt;
        return qt ? qt.webChannelTransport : undefined;
    }
    function watchQt() {
        let current = window.qt;
        try {
            Object.defineProperty(window, 'qt', {
                configurable: true,
                enumerable: true,
                get: function () { return current; },
                set: function (value) {
                    const engine = transport();
                    current = value;
                    if (!engine || (value && value.webChannelTransport)) return;
                    try {
                        value.webChannelTransport = engine;
                    } catch (e) {
                        // Not an object, or one that takes no property: told below.
                    }
                    if (!value || value.webChannelTransport !== engine) {
                        console.error('myextension: the page\'s global `qt` replaced the one the ' +
                                      'program answers through: calls are sent, but no answer ' +
                                      'comes back. Give the page\'s variable another name.');
                    }
                },
            });
        } catch (e) {
            // A name that cannot be redefined: the engine's own, left as it is.
        }
    }

    const transportWarningAfterMs = 2000;
    const startedAt = Date.now();
    let warned = false;

    function connectChannel() {
        const found = transport();
        if (!found) {
            if (!warned && Date.now() - startedAt > transportWarningAfterMs) {
                warned = true;
                console.error('myextension: no channel to the program yet; calls wait until it ' +
                              'comes. Does the page replace `qt.webChannelTransport`?');
            }
            setTimeout(connectChannel, 5);
            return;
        }
        new QWebChannel(found, function (channel) {
            bridge = channel.objects.qorvilBridge;
            for (const [name, args, frame] of pending.splice(0)) {
                bridge.processMessage(name, args, frame);
            }
        });
    }

    // The render-side handler: the `count` arguments must be strings; then the message is
    // sent and the call answers "<name>: OK". Otherwise nothing is sent, the page's console says
    // why, and the call answers undefined.
    function execute(name, args, count, frame) {
        const entries = Array.prototype.slice.call(args, 0, count);
        const wrong = entries.findIndex((a) => typeof a !== 'string');
        if (wrong >= 0) {
            const what = entries[wrong] === undefined ? 'missing' : 'a ' + typeof entries[wrong];
            console.warn('myextension.' + name + ': argument ' + (wrong + 1) + ' is ' + what +
                         ', not a string; nothing was sent (write numbers as text, e.g. \'10\')');
            return undefined;
        }
        sendProcessMessage(name, entries, frame);
        return name + ': OK';
    }

    // The extension of the page (frame '') or of one of its frames (its address). The wrappers
    // pass exactly their declared parameters on: extra page arguments are dropped and a missing
    // one arrives as undefined.
    function makeExtension(frame) {
        return {
            write_mbreg: function (a, b) { return execute('write_mbreg', [a, b], 2, frame); },
            read_mbreg: function (a) { return execute('read_mbreg', [a], 1, frame); },
            activate_mbregs: function (a) { return execute('activate_mbregs', [a], 1, frame); },
            read_var: function (a) { return execute('read_var', [a], 1, frame); },
            write_var: function (a, b) { return execute('write_var', [a, b], 2, frame); },
            read_history: function (a, b, c, d) {
                return execute('read_history', [a, b, c, d], 4, frame);
            },
            read_events: function (a, b, c) { return execute('read_events', [a, b, c], 3, frame); },
        };
    }

    Object.defineProperty(window, frameExtensionKey, { value: makeExtension });
    window.myextension = makeExtension('');
    watchQt();
    connectChannel();
})();
