// The text lookup in the chosen language, the text pass over the page, and the translation of
// the server's English messages. It loads after the three language tables; every later script
// uses its globals.
'use strict';

const LOCALES = { zh: 'zh-CN', fr: 'fr-FR', en: 'en-GB' };

// The current interface language; the main script applies the stored choice at load.
let LANG = 'zh';

function hasOwn(record, key) {
  return record != null && Object.prototype.hasOwnProperty.call(record, key);
}

function setLang(lang) {
  LANG = hasOwn(STRINGS, lang) ? lang : 'zh';
  document.documentElement.lang = locale();
}

function locale() {
  return LOCALES[LANG] || LOCALES.zh;
}

// Every `mark` in `text` replaced by `value` in one scan: a long export fills thousands of
// texts, and splitting each into a list to join it again costs more than the rest of the fill.
function fillIn(text, mark, value) {
  let at = text.indexOf(mark);
  if (at < 0) return text;
  let out = '';
  let from = 0;
  do {
    out += text.slice(from, at) + value;
    from = at + mark.length;
    at = text.indexOf(mark, from);
  } while (at >= 0);
  return out + text.slice(from);
}

// The text of a key in the current language, then in English, then the key itself. An empty
// text is a text: only a missing key falls back.
function textOf(key) {
  if (hasOwn(STRINGS[LANG], key)) return STRINGS[LANG][key];
  if (hasOwn(STRINGS.en, key)) return STRINGS.en[key];
  return String(key);
}

// A key's text cut at every mark of one placeholder: a long export fills the same few texts
// thousands of times, and finding the marks again each time costs more than the fill. A cut is
// kept while its key names the same text (another language is cut anew).
const textCuts = new Map();

function textCut(key, name) {
  const text = textOf(key);
  let cut = textCuts.get(key);
  if (!cut || cut.text !== text || cut.name !== name) {
    cut = { text, name, pieces: text.split('{' + name + '}') };
    if (textCuts.size > 1000) textCuts.clear();
    textCuts.set(key, cut);
  }
  return cut;
}

// The pieces of a cut with `value` at every mark.
function joinCut(pieces, value) {
  if (pieces.length === 2) return pieces[0] + value + pieces[1];
  return pieces.length === 1 ? pieces[0] : pieces.join(value);
}

// Placeholders are filled one entry after another, so a value that holds a later entry's
// placeholder is filled too.
function t(key, vars) {
  if (!vars) return textOf(key);
  const names = Object.keys(vars);
  if (!names.length) return textOf(key);
  let text = joinCut(textCut(key, names[0]).pieces, String(vars[names[0]]));
  for (let i = 1; i < names.length; i += 1) text = fillIn(text, '{' + names[i] + '}', String(vars[names[i]]));
  return text;
}

// Refills every element under `root` (not `root` itself) that names a text key. Texts are set
// as text, never as markup.
function applyI18n(root) {
  const scope = root || document;
  for (const node of scope.querySelectorAll('[data-i18n]')) node.textContent = t(node.getAttribute('data-i18n'));
  for (const node of scope.querySelectorAll('[data-i18n-ph]')) node.placeholder = t(node.getAttribute('data-i18n-ph'));
  for (const node of scope.querySelectorAll('[data-i18n-title]')) node.title = t(node.getAttribute('data-i18n-title'));
}

// ---------- translation of the server's English messages ----------
// The server and the shell speak English; a message this table knows is shown in Chinese or
// French, anything else exactly as it came. The first rule that matches decides and its result
// replaces the whole message.

// The reason named inside the brackets of a usage-rules message.
const USAGE_REASONS = {
  safety: {
    zh: '试图绕过安全规则',
    fr: 'tentative de contourner les règles de sécurité',
  },
  sexual: {
    zh: '涉及色情内容',
    fr: 'contenu à caractère sexuel',
  },
  word: {
    zh: '使用了公司禁止的词语',
    fr: 'un mot interdit par l’entreprise',
  },
};

function usageReason(bracket) {
  const text = bracket || '';
  const reason = text.includes('safety rules') ? USAGE_REASONS.safety
    : text.includes('sexual') ? USAGE_REASONS.sexual
    : USAGE_REASONS.word;
  return LANG === 'fr' ? reason.fr : reason.zh;
}

// When a subscription limit comes back, given the hour (1 to 12), the minutes and "am"/"pm" of
// a UTC clock time: today at that time in UTC, or tomorrow when that is more than an hour ago,
// shown as this computer's local hour and minute.
function resetClock(hour, minutes, half) {
  const h = (Number(hour) % 12) + (String(half).toLowerCase() === 'pm' ? 12 : 0);
  const now = new Date(Date.now());
  let at = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate(), h, Number(minutes) || 0, 0);
  if (now.getTime() - at > 3600 * 1000) at += 24 * 3600 * 1000;
  return new Date(at).toLocaleTimeString(LANG === 'fr' ? 'fr-FR' : 'zh-CN', { hour: '2-digit', minute: '2-digit' });
}

function ownText(texts) {
  return (match) => {
    let text = LANG === 'fr' ? texts.fr : texts.zh;
    for (let i = 1; i <= 3; i++) text = fillIn(text, '{' + i + '}', match[i] === undefined ? '' : match[i]);
    return text;
  };
}

function keyText(key, names) {
  return (match) => {
    const vars = {};
    if (names) for (const [name, group] of Object.entries(names)) vars[name] = match[group];
    return t(key, vars);
  };
}

const SERVER_RULES = [
  [/^(\d+) conversations are already working/, keyText('err.busy', { n: 1 })],
  [/^the server is busy \(memory\)/, keyText('err.serverBusy')],
  [/^the service is locked: (.*)$/s, keyText('err.locked', { r: 1 })],
  [/^paused: (.*)$/s, keyText('err.paused', { r: 1 })],
  [/^this device has used its 24 h budget/, keyText('err.budget')],
  [/^no such conversation/, keyText('err.noSuch')],
  [/^not connected to the server/, keyText('err.notConnected')],
  [/^stopped by the user$/, keyText('err.stoppedByUser')],
  [/^no Claude Code sign-in for this device/, keyText('err.noSignIn')],
  [/Not logged in/, keyText('err.noSignIn')],
  [/the device disconnected during this call/, ownText({
    zh: '网络短暂中断，已自动恢复。',
    fr: 'Brève coupure du réseau, déjà rétablie d’elle-même.',
  })],
  [/the administrator has paused your use of Claude until further notice/, ownText({
    zh: '管理员已暂停你使用 Claude；在解除之前无法发送新消息。',
    fr: 'L’administrateur a suspendu votre utilisation de Claude ; aucun nouveau message ne peut être envoyé tant que la suspension n’est pas levée.',
  })],
  [/the administrator has paused your use of Claude until (.*)/, ownText({
    zh: '管理员已暂停你使用 Claude，直到 {1}。',
    fr: 'L’administrateur a suspendu votre utilisation de Claude jusqu’à {1}.',
  })],
  [/already sent; the administrator has been told/, ownText({
    zh: '已经发送过了；管理员已收到通知。',
    fr: 'Déjà envoyé ; l’administrateur a été prévenu.',
  })],
  [/this button is no longer offered/, ownText({
    zh: '这个按钮已不再提供。',
    fr: 'Ce bouton n’est plus proposé.',
  })],
  [/this file is (\d+) MB; the largest that can be sent is (\d+) MB/, ownText({
    zh: '这个文件有 {1} MB；最大只能发送 {2} MB。',
    fr: 'Ce fichier fait {1} Mo ; le plus gros qu’on puisse envoyer fait {2} Mo.',
  })],
  [/^there is no such file: (.*)$/s, ownText({
    zh: '云端容器中没有这个文件：{1}（它可能已被移动或删除）。',
    fr: 'Le conteneur cloud n’a pas ce fichier : {1} (il a peut-être été déplacé ou supprimé).',
  })],
  [/^there is no such folder: (.*)$/s, ownText({
    zh: '云端容器中没有这个文件夹：{1}。',
    fr: 'Le conteneur cloud n’a pas ce dossier : {1}.',
  })],
  [/No space left on device/, ownText({
    zh: '云端磁盘已满，文件没有写入；请先删除不需要的文件。',
    fr: 'Le disque cloud est plein et le fichier n’a pas été écrit ; supprimez d’abord les fichiers inutiles.',
  })],
  [/this conversation is working; it can move once it has finished/, ownText({
    zh: '这个对话还在工作；等它结束后才能移动。',
    fr: 'La conversation travaille encore ; elle pourra être déplacée une fois terminée.',
  })],
  [/this conversation is still closing; try again in a moment/, ownText({
    zh: '这个对话还在关闭中；请稍后再试。',
    fr: 'La conversation est encore en train de se fermer ; réessayez dans un instant.',
  })],
  [/is not on its way to your computer/, ownText({
    zh: '这个对话没有在移往你的电脑（它又被使用了，或移动耗时过长）；它仍留在服务器上。',
    fr: 'La conversation n’est pas en cours de déplacement (elle a de nouveau servi, ou le déplacement a pris trop de temps) ; elle reste sur le serveur.',
  })],
  [/changed during the move; it stays on the server|changed while it was being packed/, ownText({
    zh: '对话在移动过程中发生了变化；它仍留在服务器上。',
    fr: 'La conversation a changé pendant le déplacement ; elle reste sur le serveur.',
  })],
  [/this conversation is in use again; it stays on the server/, ownText({
    zh: '这个对话又在使用中；它仍留在服务器上。',
    fr: 'La conversation est de nouveau utilisée ; elle reste sur le serveur.',
  })],
  [/too large to move \((\d+) MB\)/, ownText({
    zh: '这个对话太大（{1} MB），无法移动；它仍留在服务器上。',
    fr: 'La conversation est trop volumineuse ({1} Mo) pour être déplacée ; elle reste sur le serveur.',
  })],
  [/keeps too many files beside its record to move/, ownText({
    zh: '这个对话附带的文件太多，无法移动；它仍留在服务器上。',
    fr: 'La conversation garde trop de fichiers à côté d’elle pour être déplacée ; elle reste sur le serveur.',
  })],
  [/did not leave this server for your computer/, ownText({
    zh: '这个对话并不是从这台服务器移到你的电脑上的，所以不能送回那里。',
    fr: 'La conversation n’est pas partie de ce serveur vers votre ordinateur ; elle ne peut donc pas y être renvoyée.',
  })],
  [/this conversation is already on the server/, ownText({
    zh: '这个对话已经在服务器上了。',
    fr: 'La conversation est déjà sur le serveur.',
  })],
  [/is not the package the server made/, ownText({
    zh: '这不是服务器发出的那份副本；服务器上没有任何改动。',
    fr: 'Ce n’est pas la copie envoyée par le serveur ; rien n’a été changé sur le serveur.',
  })],
  [/is not what the server sent/, ownText({
    zh: '这台电脑上保存的内容与服务器发送的不一致；服务器上没有删除任何内容。',
    fr: 'Ce qui a été enregistré sur cet ordinateur ne correspond pas à ce que le serveur a envoyé ; rien n’a été supprimé du serveur.',
  })],
  [/conversations move to the computer on a server with cloud containers/, ownText({
    zh: '这台服务器没有云端容器，所以对话不会移到电脑上。',
    fr: 'Ce serveur n’a pas de conteneurs cloud ; les conversations ne sont donc pas déplacées vers l’ordinateur.',
  })],
  [/^Claude did not accept this code: (.*) Open the new link and use the code it gives\.$/s, ownText({
    zh: 'Claude 没有接受这个代码（{1}）；已生成新的登录链接：请重新打开登录页面，使用它给出的代码。',
    fr: 'Claude n’a pas accepté ce code ({1}) ; un nouveau lien d’identification a été créé : rouvrez la page d’identification et utilisez le code qu’elle donne.',
  })],
  [/^no sign-in is waiting; start again/, ownText({
    zh: '这次登录已结束（代码只能用一次）；已生成新的登录链接：请重新打开登录页面。',
    fr: 'Cette identification est terminée (un code ne sert qu’une fois) ; un nouveau lien d’identification a été créé : rouvrez la page d’identification.',
  })],
  [/^Claude Code made a sign-in key, but the server could not read it/, ownText({
    zh: 'Claude Code 已生成登录密钥，但服务器无法读取；请重新开始登录。',
    fr: 'Claude Code a créé une clé d’identification, mais le serveur n’a pas pu la lire ; recommencez l’identification.',
  })],
  [/^the sign-in failed; start again|^the sign-in did not finish; start again/, ownText({
    zh: '登录没有完成；请重新开始。',
    fr: 'L’identification n’a pas abouti ; recommencez-la.',
  })],
  [/^the sign-in ended, but Claude Code does not say it is signed in/, ownText({
    zh: '登录已结束，但 Claude Code 没有显示已登录；请重新开始。',
    fr: 'L’identification est terminée, mais Claude Code n’indique pas qu’il est identifié ; recommencez.',
  })],
  [/^the sign-in ended without a token; start again/, ownText({
    zh: '登录没有完成，也没有取得登录密钥；请重新开始。',
    fr: 'L’identification n’a pas abouti et aucune clé d’identification n’a été obtenue ; recommencez.',
  })],
  [/the file changed while it was being read/, ownText({
    zh: '下载过程中文件发生了变化；请重新下载。',
    fr: 'Le fichier a changé pendant le téléchargement ; téléchargez-le à nouveau.',
  })],
  [/a part arrived damaged/, ownText({
    zh: '有一部分数据到达时已损坏；请重新下载。',
    fr: 'Une partie des données est arrivée endommagée ; téléchargez à nouveau.',
  })],
  [/too many downloads at once/, ownText({
    zh: '同时下载的文件太多；请等其中一个完成。',
    fr: 'Trop de fichiers se téléchargent en même temps ; attendez que l’un d’eux se termine.',
  })],
  [/no free name in the Downloads folder/, ownText({
    zh: '“下载”文件夹中同名的文件太多；请先整理一下。',
    fr: 'Le dossier Téléchargements contient trop de fichiers du même nom ; faites-y d’abord du tri.',
  })],
  [/this is not a path of the work folder/, ownText({
    zh: '这不是云端工作文件夹中的路径。',
    fr: 'Ce n’est pas un chemin du dossier de travail cloud.',
  })],
  [/files are kept in cloud containers, which this server does not offer/, ownText({
    zh: '这台服务器没有云端容器。',
    fr: 'Ce serveur n’a pas de conteneurs cloud.',
  })],
  [/your cloud storage is full: (\d+) MB of (\d+) MB used/, ownText({
    zh: '云端磁盘已满，已用 {1} MB / {2} MB；请先删除不需要的文件。',
    fr: 'Le disque cloud est plein : {1} Mo utilisés sur {2} Mo ; supprimez d’abord les fichiers inutiles.',
  })],
  [/(\d+) files are already on their way/, ownText({
    zh: '已有 {1} 个文件正在发送；请等其中一个完成后再发送更多。',
    fr: '{1} fichiers sont déjà en cours d’envoi ; attendez que l’un d’eux se termine avant d’en envoyer d’autres.',
  })],
  [/send the file again|no answer from the server|not the size it was said to be/, ownText({
    zh: '传输中断了；请重新发送这个文件。',
    fr: 'Le transfert a été interrompu ; envoyez ce fichier à nouveau.',
  })],
  [/files are sent to cloud containers, which this server does not offer/, ownText({
    zh: '这台服务器没有云端容器，所以无法向它发送文件。',
    fr: 'Ce serveur n’a pas de conteneurs cloud ; on ne peut donc pas lui envoyer de fichiers.',
  })],
  [/a folder cannot be sent; compress it first/, ownText({
    zh: '文件夹不能直接发送；请先把它压缩成 zip 压缩包。',
    fr: 'Un dossier ne peut pas être envoyé tel quel ; compressez-le d’abord.',
  })],
  [/this file was not dropped or chosen here/, ownText({
    zh: '只能发送拖到窗口上或由你选择的文件。',
    fr: 'Seuls les fichiers déposés sur la fenêtre ou choisis par vous peuvent être envoyés.',
  })],
  [/the subscription sign-in is managed by the administrator/, ownText({
    zh: '订阅登录由管理员管理。',
    fr: 'L’identification de l’abonnement est gérée par l’administrateur.',
  })],
  [/the administrator has locked this for you/, ownText({
    zh: '管理员已为你锁定这项设置。',
    fr: 'L’administrateur a verrouillé ce réglage pour vous.',
  })],
  [/the administrator does not allow the model (\S+) for you \(allowed: (.*)\)/, ownText({
    zh: '管理员不允许你使用模型 {1}（允许的：{2}）。',
    fr: 'L’administrateur ne vous autorise pas le modèle {1} (autorisés : {2}).',
  })],
  [/the administrator allows you effort up to (\S+)/, ownText({
    zh: '管理员允许你使用的最高思考强度是 {1}。',
    fr: 'L’effort le plus élevé que l’administrateur vous autorise est {1}.',
  })],
  [/your 5-hour subscription use is at (\d+)% \(the limit here is (\d+)%\); it resets (.*)/, ownText({
    zh: '5 小时额度已用 {1}%（上限 {2}%）；重置时间：{3}。',
    fr: 'Le quota sur 5 heures est utilisé à {1} % (limite {2} %) ; il se réinitialise : {3}.',
  })],
  [/your weekly subscription use is at (\d+)% \(the limit here is (\d+)%\); it resets (.*)/, ownText({
    zh: '本周额度已用 {1}%（上限 {2}%）；重置时间：{3}。',
    fr: 'Le quota de la semaine est utilisé à {1} % (limite {2} %) ; il se réinitialise : {3}.',
  })],
  [/your account expired on (.*) \(French time\)/, ownText({
    zh: '账号已于 {1}（法国时间）到期；请联系管理员。',
    fr: 'Le compte a expiré le {1} (heure française) ; contactez l’administrateur.',
  })],
  [/this account is online on another computer/, ownText({
    zh: '这个账号正在另一台电脑上使用；要在这里使用，请手动连接，另一台电脑随即会被退出登录。',
    fr: 'Ce compte est utilisé sur un autre ordinateur ; pour l’utiliser ici, connectez-vous à la main, et l’autre ordinateur sera déconnecté.',
  })],
  [/this account was signed in on another computer/, ownText({
    zh: '这个账号已在另一台电脑上登录，所以这台电脑已被退出登录。',
    fr: 'Ce compte s’est identifié sur un autre ordinateur ; celui-ci a donc été déconnecté.',
  })],
  [/this message was blocked: it breaks the company's usage rules \(([^)]*)\)\. (?:Warning (\d+) of (\d+)|Your use is now paused)/, (match) => {
    const why = usageReason(match[1]);
    let text;
    if (match[2] !== undefined) {
      text = LANG === 'fr'
        ? 'Ce message a été bloqué : il enfreint les règles d’utilisation de l’entreprise ({why}) ; c’est l’avertissement {2} sur {3}, et au {3}e votre utilisation sera suspendue.'
        : '这条消息被拦截了：它违反了公司的使用规定（{why}）；这是第 {2} 次警告（共 {3} 次），到第 {3} 次时你的使用将被暂停。';
    } else {
      text = LANG === 'fr'
        ? 'Ce message a été bloqué : il enfreint les règles d’utilisation de l’entreprise ({why}) ; votre utilisation est suspendue ; contactez l’administrateur.'
        : '这条消息被拦截了：它违反了公司的使用规定（{why}）；你的使用已被暂停；请联系管理员。';
    }
    return text.split('{why}').join(why).split('{2}').join(match[2]).split('{3}').join(match[3]);
  }],
  [/your weekly quota resets (.*) \(French time\); your account is paused/, ownText({
    zh: '每周额度将于 {1}（法国时间）重置；你的账号已暂停，直到管理员重新开启。',
    fr: 'Le quota hebdomadaire se réinitialise {1} (heure française) ; le compte est suspendu jusqu’à ce que l’administrateur le réactive.',
  })],
  [/your use is paused for breaking the company's usage rules \(([^)]*)\)/, (match) => {
    const text = LANG === 'fr'
      ? 'Votre utilisation est suspendue pour infraction aux règles d’utilisation de l’entreprise ({why}) ; contactez l’administrateur.'
      : '你的使用因违反公司的使用规定（{why}）已被暂停；请联系管理员。';
    return text.split('{why}').join(usageReason(match[1]));
  }],
  [/You've hit your (\d+)-hour limit · resets (\d{1,2})(?::(\d{2}))?\s*(am|pm) \(UTC\)/i, (match) => {
    const at = resetClock(match[2], match[3] === undefined ? 0 : match[3], match[4]);
    const text = LANG === 'fr'
      ? 'Le quota de {1} heures de l’abonnement Claude est épuisé ; il revient à {at} ; renvoyez alors le message.'
      : 'Claude 订阅的 {1} 小时额度已用完；将于 {at} 恢复，届时请重新发送消息。';
    return text.split('{1}').join(match[1]).split('{at}').join(at);
  }],
  [/You've hit your weekly limit/i, ownText({
    zh: 'Claude 订阅的每周额度已用完，要等重置后才能恢复；如有需要，请联系管理员。',
    fr: 'Le quota hebdomadaire de l’abonnement Claude est épuisé jusqu’à sa réinitialisation ; contactez l’administrateur si besoin.',
  })],
  [/this invite expired on (\S+) without being used/, ownText({
    zh: '这个邀请码已于 {1} 过期，未被使用（邀请码须在 12 小时内使用）；请向管理员索取新的邀请码。',
    fr: 'Cette invitation a expiré le {1} sans avoir servi (une invitation doit être utilisée dans les 12 heures) ; demandez-en une nouvelle à l’administrateur.',
  })],
];

// The text to show for a message of the server or of a failed shell command.
function serverText(msg) {
  if (LANG === 'en' || msg === undefined || msg === null || msg === '') return msg;
  const text = String(msg);
  for (const [pattern, result] of SERVER_RULES) {
    const match = pattern.exec(text);
    if (match) return result(match);
  }
  return msg;
}
