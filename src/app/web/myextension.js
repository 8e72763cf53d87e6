// The page's extension object, `myextension`, and its render-side handler. The program injects
// this script into the page's main world when the document is created, so the object exists
// before any page script runs. Each function checks its arguments, hands the message to the
// program over the web channel and answers at once; the program answers later by calling the
// page's own functions (updateMBReg, updateVar, updateTxt).
//
// The program wraps the web channel's client library and this text in one function (see
// webenginebrowser.cpp), so that nothing but `myextension` becomes a global of the page.
//
// The script runs in every document of every frame. Only the operator's own pages get the
// extension: a top page loaded from a file (or one of the program's own pages), and sub-frames
// of such a page that the browser lets reach it (same origin), which share the top page's
// object, so their calls go to the program and its answers to the top page. Web pages and the
// engine's error pages get nothing (and the program refuses their messages besides).

(function () {
    'use strict';

    if (window !== window.top) {
        try {
            if (window.top.myextension) window.myextension = window.top.myextension;
        } catch (e) {
            // Another origin: no extension here.
        }
        return;
    }
    if (location.protocol !== 'file:' && location.protocol !== 'qrc:') return;

    if (!window.myextension) window.myextension = {};
    const myextension = window.myextension;

    // Messages wait here, in the order the page made them, until the channel is up.
    const pending = [];
    let bridge = null;

    function sendProcessMessage(name, args) {
        if (bridge) {
            bridge.processMessage(name, args);
        } else {
            pending.push([name, args]);
        }
    }

    function connectChannel() {
        // The engine installs its transport shortly after the document is created.
        if (typeof qt === 'undefined' || !qt.webChannelTransport) {
            setTimeout(connectChannel, 5);
            return;
        }
        new QWebChannel(qt.webChannelTransport, function (channel) {
            bridge = channel.objects.qorvilBridge;
            for (const [name, args] of pending.splice(0)) bridge.processMessage(name, args);
        });
    }

    // The render-side handler: the first `count` arguments must be strings; then the message is
    // sent and the call answers "<name>: OK". Otherwise nothing is sent and the call answers
    // undefined.
    function execute(name, args, count) {
        const entries = Array.prototype.slice.call(args, 0, count);
        if (entries.length < count || entries.some((a) => typeof a !== 'string')) return undefined;
        sendProcessMessage(name, entries);
        return name + ': OK';
    }

    // The wrappers pass exactly their declared parameters on: extra page arguments are dropped and
    // a missing one arrives as undefined.
    myextension.write_mbreg = function (a, b) { return execute('write_mbreg', [a, b], 2); };
    myextension.read_mbreg = function (a) { return execute('read_mbreg', [a], 1); };
    myextension.activate_mbregs = function (a) { return execute('activate_mbregs', [a], 1); };
    myextension.read_var = function (a) { return execute('read_var', [a], 1); };
    myextension.write_var = function (a, b) { return execute('write_var', [a, b], 2); };

    connectChannel();
})();
