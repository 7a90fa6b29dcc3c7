'use strict'

// Every name that travels between the bridge, this process and its pages. The bridge matches them
// byte for byte, so they live here once.

const targetIds = Object.freeze({
  app: 'app',
  dock: 'dock'
})

const callbackKinds = Object.freeze({
  login: 'web.contents.login',
  message: 'web.contents.message'
})

const channels = Object.freeze({
  // main process to page
  message: 'ipc.cmd.message',
  messageCallback: 'ipc.cmd.message.callback',
  log: 'ipc.cmd.log',
  // page to main process
  pageMessage: 'ipc.event.message',
  pageMessageCallback: 'ipc.event.message.callback'
})

const commands = Object.freeze({
  appQuit: 'app.cmd.quit',
  dockBounce: 'dock.cmd.bounce',
  dockBounceDownloads: 'dock.cmd.bounce.downloads',
  dockCancelBounce: 'dock.cmd.cancel.bounce',
  dockHide: 'dock.cmd.hide',
  dockShow: 'dock.cmd.show',
  dockSetBadge: 'dock.cmd.set.badge',
  dockSetIcon: 'dock.cmd.set.icon',
  menuCreate: 'menu.cmd.create',
  menuDestroy: 'menu.cmd.destroy',
  menuItemSetChecked: 'menu.item.cmd.set.checked',
  menuItemSetEnabled: 'menu.item.cmd.set.enabled',
  menuItemSetLabel: 'menu.item.cmd.set.label',
  menuItemSetVisible: 'menu.item.cmd.set.visible',
  notificationCreate: 'notification.cmd.create',
  notificationShow: 'notification.cmd.show',
  sessionClearCache: 'session.cmd.clear.cache',
  sessionFlushStorage: 'session.cmd.flush.storage',
  subMenuAppend: 'sub.menu.cmd.append',
  subMenuInsert: 'sub.menu.cmd.insert',
  subMenuPopup: 'sub.menu.cmd.popup',
  subMenuClosePopup: 'sub.menu.cmd.close.popup',
  trayCreate: 'tray.cmd.create',
  trayDestroy: 'tray.cmd.destroy',
  traySetImage: 'tray.cmd.set.image',
  loginCallback: 'web.contents.event.login.callback',
  windowCreate: 'window.cmd.create',
  windowShow: 'window.cmd.show',
  windowHide: 'window.cmd.hide',
  windowFocus: 'window.cmd.focus',
  windowBlur: 'window.cmd.blur',
  windowMaximize: 'window.cmd.maximize',
  windowMinimize: 'window.cmd.minimize',
  windowUnmaximize: 'window.cmd.unmaximize',
  windowRestore: 'window.cmd.restore',
  windowCenter: 'window.cmd.center',
  windowClose: 'window.cmd.close',
  windowDestroy: 'window.cmd.destroy',
  windowMove: 'window.cmd.move',
  windowResize: 'window.cmd.resize',
  windowSetBounds: 'window.cmd.set.bounds',
  windowLog: 'window.cmd.log',
  windowMessage: 'window.cmd.message',
  windowMessageCallback: 'window.cmd.message.callback',
  windowOpenDevTools: 'window.cmd.web.contents.open.dev.tools',
  windowCloseDevTools: 'window.cmd.web.contents.close.dev.tools',
  windowExecuteJavaScript: 'window.cmd.web.contents.execute.javascript'
})

const events = Object.freeze({
  appPeerToken: 'app.peer.token',
  appReady: 'app.event.ready',
  appQuit: 'app.cmd.quit',
  appActivate: 'app.event.activate',
  displayAdded: 'display.event.added',
  displayMetricsChanged: 'display.event.metrics.changed',
  displayRemoved: 'display.event.removed',
  dockBouncing: 'dock.event.bouncing',
  dockDownloadBouncing: 'dock.event.download.bouncing',
  dockBouncingCancelled: 'dock.event.bouncing.cancelled',
  dockHidden: 'dock.event.hidden',
  dockShown: 'dock.event.shown',
  dockBadgeSet: 'dock.event.badge.set',
  dockIconSet: 'dock.event.icon.set',
  menuCreated: 'menu.event.created',
  menuDestroyed: 'menu.event.destroyed',
  menuItemCheckedSet: 'menu.item.event.checked.set',
  menuItemEnabledSet: 'menu.item.event.enabled.set',
  menuItemLabelSet: 'menu.item.event.label.set',
  menuItemVisibleSet: 'menu.item.event.visible.set',
  menuItemClicked: 'menu.item.event.clicked',
  notificationCreated: 'notification.event.created',
  notificationShown: 'notification.event.shown',
  notificationClicked: 'notification.event.clicked',
  notificationClosed: 'notification.event.closed',
  notificationActioned: 'notification.event.actioned',
  notificationReplied: 'notification.event.replied',
  sessionClearedCache: 'session.event.cleared.cache',
  sessionFlushedStorage: 'session.event.flushed.storage',
  sessionWillDownload: 'session.event.will.download',
  subMenuAppended: 'sub.menu.event.appended',
  subMenuInserted: 'sub.menu.event.inserted',
  subMenuPoppedUp: 'sub.menu.event.popped.up',
  subMenuClosedPopup: 'sub.menu.event.closed.popup',
  trayCreated: 'tray.event.created',
  trayDestroyed: 'tray.event.destroyed',
  trayImageSet: 'tray.event.image.set',
  trayClicked: 'tray.event.clicked',
  trayDoubleClicked: 'tray.event.double.clicked',
  trayRightClicked: 'tray.event.right.clicked',
  login: 'web.contents.event.login',
  windowBlur: 'window.event.blur',
  windowFocus: 'window.event.focus',
  windowHide: 'window.event.hide',
  windowShow: 'window.event.show',
  windowMaximize: 'window.event.maximize',
  windowUnmaximize: 'window.event.unmaximize',
  windowMinimize: 'window.event.minimize',
  windowRestore: 'window.event.restore',
  windowMove: 'window.event.move',
  windowResize: 'window.event.resize',
  windowUnresponsive: 'window.event.unresponsive',
  windowReadyToShow: 'window.event.ready.to.show',
  windowClosed: 'window.event.closed',
  windowDidFinishLoad: 'window.event.did.finish.load',
  windowDidGetRedirectRequest: 'window.event.did.get.redirect.request',
  windowWillNavigate: 'window.event.will.navigate',
  windowMessage: 'window.event.message',
  windowMessageCallback: 'window.event.message.callback',
  windowExecutedJavaScript: 'window.event.web.contents.executed.javascript'
})

// The environment variable that names the descriptor from which this process reads its connection
// token: the read end of a pipe that holds the token and a line feed.
const peerTokenVariable = 'OSTREL_PEER_TOKEN_FD'

module.exports = { targetIds, callbackKinds, channels, commands, events, peerTokenVariable }
