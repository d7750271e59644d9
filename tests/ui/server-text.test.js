// Translation of the server's English messages in the page: one sample per rule in Chinese and
// French, the rule order, English and unknown messages passed through, and the reset clock read
// at fixed instants in a fixed time zone (Europe/Paris).
'use strict';

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./harness.js');

let harness;
let page;
let context;
before(async () => {
  harness = await startHarness();
  ({ page, context } = await harness.open());
});
after(async () => {
  if (context) await context.close();
  if (harness) await harness.stop();
});

function inPage(lang, messages) {
  return page.evaluate(([l, list]) => {
    setLang(l);
    return list.map((m) => serverText(m));
  }, [lang, messages]);
}

function keyText(lang, key, vars) {
  return page.evaluate(([l, k, v]) => {
    setLang(l);
    return t(k, v);
  }, [lang, key, vars]);
}

// Rules whose result is a text of the table: the message, the key and its values.
const KEY_RULES = [
  ['3 conversations are already working (limit 3)', 'err.busy', { n: '3' }],
  ['the server is busy (memory): 91%', 'err.serverBusy', {}],
  ['the service is locked: unpaid\ninvoice', 'err.locked', { r: 'unpaid\ninvoice' }],
  ['paused: holiday until Monday', 'err.paused', { r: 'holiday until Monday' }],
  ['this device has used its 24 h budget (12 USD)', 'err.budget', {}],
  ['no such conversation: c-12', 'err.noSuch', {}],
  ['not connected to the server', 'err.notConnected', {}],
  ['stopped by the user', 'err.stoppedByUser', {}],
  ['no Claude Code sign-in for this device yet', 'err.noSignIn', {}],
  ['claude: Not logged in · Please run /login', 'err.noSignIn', {}],
];

// Rules with texts of their own: the message, a piece each translation must hold (the rule's
// own wording), and the values carried over from the message.
const OWN_RULES = [
  ['error: the device disconnected during this call (retrying)', '网络短暂中断', 'coupure du réseau', []],
  ['the administrator has paused your use of Claude until further notice', '在解除之前', 'tant que la suspension', []],
  ['the administrator has paused your use of Claude until 2026-12-24', '直到 2026-12-24', 'jusqu’à 2026-12-24', ['2026-12-24']],
  ['already sent; the administrator has been told', '已经发送过了', 'Déjà envoyé', []],
  ['this button is no longer offered', '按钮已不再提供', 'plus proposé', []],
  ['this file is 120 MB; the largest that can be sent is 100 MB', '最大只能发送', 'le plus gros', ['120', '100']],
  ['there is no such file: out/report\n.pdf', '没有这个文件', 'n’a pas ce fichier', ['out/report\n.pdf']],
  ['there is no such folder: data/raw', '没有这个文件夹', 'n’a pas ce dossier', ['data/raw']],
  ['write failed: No space left on device', '磁盘已满，文件没有写入', 'n’a pas été écrit', []],
  ['this conversation is working; it can move once it has finished', '还在工作', 'travaille encore', []],
  ['this conversation is still closing; try again in a moment', '还在关闭中', 'en train de se fermer', []],
  ['c-9 is not on its way to your computer', '没有在移往你的电脑', 'pas en cours de déplacement', []],
  ['c-9 changed while it was being packed', '在移动过程中发生了变化', 'a changé pendant le déplacement', []],
  ['this conversation is in use again; it stays on the server', '又在使用中', 'de nouveau utilisée', []],
  ['c-9 is too large to move (812 MB)', '太大', 'trop volumineuse', ['812']],
  ['c-9 keeps too many files beside its record to move', '附带的文件太多', 'trop de fichiers à côté', []],
  ['c-9 did not leave this server for your computer', '不能送回那里', 'ne peut donc pas y être renvoyée', []],
  ['this conversation is already on the server', '已经在服务器上了', 'déjà sur le serveur', []],
  ['the upload is not the package the server made', '不是服务器发出的那份副本', 'pas la copie envoyée', []],
  ['the stored copy is not what the server sent', '与服务器发送的不一致', 'ne correspond pas', []],
  ['conversations move to the computer on a server with cloud containers only', '所以对话不会移到电脑上', 'ne sont donc pas déplacées', []],
  ['Claude did not accept this code: invalid_grant\n(expired). Open the new link and use the code it gives.', '没有接受这个代码', 'n’a pas accepté ce code', ['invalid_grant\n(expired)']],
  ['no sign-in is waiting; start again', '代码只能用一次', 'un code ne sert qu’une fois', []],
  ['Claude Code made a sign-in key, but the server could not read it', '服务器无法读取', 'n’a pas pu la lire', []],
  ['the sign-in did not finish; start again', '登录没有完成；请重新开始', 'recommencez-la', []],
  ['the sign-in ended, but Claude Code does not say it is signed in', '没有显示已登录', 'n’indique pas', []],
  ['the sign-in ended without a token; start again', '没有取得登录密钥', 'aucune clé', []],
  ['the file changed while it was being read', '下载过程中文件发生了变化', 'a changé pendant le téléchargement', []],
  ['part 3: a part arrived damaged', '到达时已损坏', 'arrivée endommagée', []],
  ['too many downloads at once', '同时下载的文件太多', 'Trop de fichiers se téléchargent', []],
  ['no free name in the Downloads folder', '同名的文件太多', 'du même nom', []],
  ['this is not a path of the work folder', '不是云端工作文件夹中的路径', 'pas un chemin du dossier', []],
  ['files are kept in cloud containers, which this server does not offer', '这台服务器没有云端容器。', 'Ce serveur n’a pas de conteneurs cloud.', []],
  ['your cloud storage is full: 980 MB of 1000 MB used', '已用 980 MB / 1000 MB', '980 Mo utilisés sur 1000 Mo', ['980', '1000']],
  ['4 files are already on their way', '个文件正在发送', 'déjà en cours d’envoi', ['4']],
  ['no answer from the server', '传输中断了', 'transfert a été interrompu', []],
  ['files are sent to cloud containers, which this server does not offer', '无法向它发送文件', 'lui envoyer de fichiers', []],
  ['a folder cannot be sent; compress it first', 'zip', 'compressez-le', []],
  ['this file was not dropped or chosen here', '拖到窗口上', 'déposés sur la fenêtre', []],
  ['the subscription sign-in is managed by the administrator', '订阅登录由管理员管理', 'gérée par l’administrateur', []],
  ['the administrator has locked this for you', '锁定这项设置', 'verrouillé ce réglage', []],
  ['the administrator does not allow the model opus for you (allowed: sonnet, haiku)', '不允许你使用模型 opus', 'pas le modèle opus', ['opus', 'sonnet, haiku']],
  ['the administrator allows you effort up to high', '最高思考强度是 high', 'est high', ['high']],
  ['your 5-hour subscription use is at 92% (the limit here is 90%); it resets at 4pm', '5 小时额度已用 92%（上限 90%）', 'sur 5 heures est utilisé à 92', ['92', '90', 'at 4pm']],
  ['your weekly subscription use is at 81% (the limit here is 80%); it resets Monday', '本周额度已用 81%', 'de la semaine est utilisé à 81', ['81', '80', 'Monday']],
  ['your account expired on 2026-11-30 (French time)', '账号已于 2026-11-30（法国时间）到期', 'a expiré le 2026-11-30', ['2026-11-30']],
  ['this account is online on another computer', '正在另一台电脑上使用', 'utilisé sur un autre ordinateur', []],
  ['this account was signed in on another computer', '已被退出登录', 'celui-ci a donc été déconnecté', []],
  ["this message was blocked: it breaks the company's usage rules (banned word). Warning 2 of 3", '第 2 次警告（共 3 次）', 'l’avertissement 2 sur 3', []],
  ['your weekly quota resets Monday 9:00 (French time); your account is paused', '每周额度将于 Monday 9:00', 'se réinitialise Monday 9:00', ['Monday 9:00']],
  ["your use is paused for breaking the company's usage rules (safety rules)", '你的使用因违反公司的使用规定', 'Votre utilisation est suspendue', []],
  ["You've hit your weekly limit", '每周额度已用完', 'quota hebdomadaire de l’abonnement', []],
  ['this invite expired on 2026-12-01 without being used', '12 小时内使用', 'dans les 12 heures', ['2026-12-01']],
];

test('every rule with a table text gives that text, filled, in Chinese and French', async () => {
  for (const lang of ['zh', 'fr']) {
    const got = await inPage(lang, KEY_RULES.map(([message]) => message));
    for (let i = 0; i < KEY_RULES.length; i++) {
      const [message, key, vars] = KEY_RULES[i];
      assert.equal(got[i], await keyText(lang, key, vars), `${lang}: ${message}`);
    }
  }
});

test('every rule with its own texts answers in the interface language, with the message values', async () => {
  const zh = await inPage('zh', OWN_RULES.map(([message]) => message));
  const fr = await inPage('fr', OWN_RULES.map(([message]) => message));
  for (let i = 0; i < OWN_RULES.length; i++) {
    const [message, zhPiece, frPiece, values] = OWN_RULES[i];
    assert.ok(zh[i].includes(zhPiece), `zh of "${message}" gave "${zh[i]}"`);
    assert.ok(fr[i].includes(frPiece), `fr of "${message}" gave "${fr[i]}"`);
    assert.match(zh[i], /[\u3400-\u9fff]/);
    assert.doesNotMatch(fr[i], /[\u3400-\u9fff]/);
    for (const value of values) {
      assert.ok(zh[i].includes(value) && fr[i].includes(value), `"${value}" kept in "${zh[i]}" / "${fr[i]}"`);
    }
  }
  assert.equal(new Set(zh).size, OWN_RULES.length, 'two samples fell on the same Chinese text');
  assert.equal(new Set(fr).size, OWN_RULES.length, 'two samples fell on the same French text');
});

test('alternatives of one rule give the same text', async () => {
  const groups = [
    ['the sign-in failed; start again', 'the sign-in did not finish; start again'],
    ['c-1 changed during the move; it stays on the server', 'c-1 changed while it was being packed'],
    ['send the file again', 'no answer from the server', 'the part is not the size it was said to be'],
  ];
  for (const group of groups) {
    const got = await inPage('zh', group);
    assert.equal(new Set(got).size, 1, group.join(' / '));
    assert.notEqual(got[0], group[0]);
  }
});

test('rule order and anchors decide', async () => {
  const zh = (messages) => inPage('zh', messages);
  const [whole, longer] = await zh(['stopped by the user', 'stopped by the user twice']);
  assert.equal(whole, await keyText('zh', 'err.stoppedByUser'));
  assert.equal(longer, 'stopped by the user twice', 'anchored at both ends');

  const [notice, dated] = await zh([
    'the administrator has paused your use of Claude until further notice',
    'the administrator has paused your use of Claude until 1 May',
  ]);
  assert.ok(!notice.includes('further notice') && notice.includes('在解除之前'));
  assert.ok(dated.includes('1 May'));

  const [middle, start] = await zh(['sending: the device disconnected during this call', 'x no such conversation']);
  assert.equal(middle, '网络短暂中断，已自动恢复。', 'an unanchored rule replaces the whole message');
  assert.equal(start, 'x no such conversation', 'an anchored rule does not match in the middle');

  // The busy rule comes before the 24 h budget one, the lock before the pause.
  const [busy, locked] = await zh([
    '2 conversations are already working; this device has used its 24 h budget',
    'the service is locked: paused: by the administrator',
  ]);
  assert.equal(busy, await keyText('zh', 'err.busy', { n: '2' }));
  assert.equal(locked, await keyText('zh', 'err.locked', { r: 'paused: by the administrator' }));

  const [caseless, cased] = await zh(["YOU'VE HIT YOUR WEEKLY LIMIT", 'not logged in']);
  assert.ok(caseless.includes('每周额度已用完'), 'the weekly-limit rule ignores case');
  assert.equal(cased, 'not logged in', '"Not logged in" keeps its case');
});

test('English, empty, absent and unknown messages come back as they are', async () => {
  const samples = [...KEY_RULES, ...OWN_RULES].map(([message]) => message);
  assert.deepEqual(await inPage('en', samples), samples);
  for (const lang of ['zh', 'fr', 'en']) {
    const got = await page.evaluate((l) => {
      setLang(l);
      return [serverText(''), serverText(null), serverText(undefined), serverText('something new happened')];
    }, lang);
    assert.deepEqual(got, ['', null, undefined, 'something new happened'], lang);
  }
});

test('the usage-rules reason follows the bracket', async () => {
  const cases = [
    ["this message was blocked: it breaks the company's usage rules (tried the safety rules). Warning 1 of 3", '试图绕过安全规则', 'contourner les règles de sécurité'],
    ["this message was blocked: it breaks the company's usage rules (sexual content). Your use is now paused", '涉及色情内容', 'contenu à caractère sexuel'],
    ["this message was blocked: it breaks the company's usage rules (word: xyz). Warning 3 of 3", '公司禁止的词语', 'un mot interdit'],
    ["your use is paused for breaking the company's usage rules (weapons)", '公司禁止的词语', 'un mot interdit'],
  ];
  const zh = await inPage('zh', cases.map(([m]) => m));
  const fr = await inPage('fr', cases.map(([m]) => m));
  for (let i = 0; i < cases.length; i++) {
    assert.ok(zh[i].includes(cases[i][1]), zh[i]);
    assert.ok(fr[i].includes(cases[i][2]), fr[i]);
  }
  assert.ok(zh[1].includes('你的使用已被暂停') && !zh[1].includes('警告'), 'without warning numbers: use paused');
  assert.ok(zh[0].includes('第 1 次警告（共 3 次）'));
});

// The reset clock is shown in local time (Europe/Paris here): around the spring change of
// 2026-03-29 01:00 UTC a wrong day shows as a wrong hour.
test('the reset clock of a subscription limit', async () => {
  const cases = [
    // now (UTC), message clock, expected local clock
    ['2026-03-28T15:00:00Z', '4pm', '17:00'], // later today
    ['2026-03-28T16:45:00Z', '4pm', '17:00'], // passed less than an hour ago: today
    ['2026-03-28T17:30:00Z', '4pm', '18:00'], // passed more than an hour ago: tomorrow, in summer time
    ['2026-03-28T17:00:00Z', '4pm', '17:00'], // exactly an hour ago is not more than an hour
    ['2026-03-29T00:30:00Z', '12am', '01:00'], // 12 am is midnight UTC, today
    ['2026-03-28T10:00:00Z', '12pm', '13:00'], // 12 pm is noon UTC
    ['2026-03-28T10:00:00Z', '4:30 PM', '17:30'],
    ['2026-03-28T10:00:00Z', '9:05am', '10:05'],
  ];
  for (const [now, clock, expected] of cases) {
    await page.clock.setFixedTime(new Date(now));
    const message = `You've hit your 5-hour limit · resets ${clock} (UTC)`;
    const [zh] = await inPage('zh', [message]);
    const [fr] = await inPage('fr', [message]);
    assert.ok(zh.includes(`将于 ${expected} 恢复`) && zh.includes('5 小时额度'), `${now} ${clock}: ${zh}`);
    assert.ok(fr.includes(`revient à ${expected}`) && fr.includes('quota de 5 heures'), `${now} ${clock}: ${fr}`);
  }
});
