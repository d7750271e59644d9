// A stand-in for the settings screen, served in place of a script that loads after the main
// script: it takes the place of the real screen's hooks and shows the tab it is opened on, drawn
// by the tab builders of the screens under test.
'use strict';

const SETTINGS_STUB = `'use strict';
hookTable.set('openSettings', (tab) => {
  settingsOpen = true;
  currentTab = tab;
  E('settingsview').classList.add('show');
  callHook('renderSettings');
});
hookTable.set('renderSettings', () => {
  const pane = E('spane');
  pane.replaceChildren();
  const builders = { backup: 'backupTab', subscription: 'subscriptionTab', support: 'supportTab' };
  if (builders[currentTab]) window[builders[currentTab]](pane);
});
`;

module.exports = { SETTINGS_STUB };
