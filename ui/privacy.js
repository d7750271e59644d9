// The privacy notice: shown before anything else on the first start and whenever its version
// changes. Nothing connects to the server before it is accepted; declining it ends the program.
'use strict';

const PRIVACY_VERSION = '2026-11-16';

const PRIVACY = {
  fr: {
    title: 'Confidentialité et données personnelles',
    lead: 'QV Rozaz relie cet ordinateur au service d’assistant de votre entreprise. Avant de l’utiliser, lisez comment vos données sont traitées. Cette notice suit le Règlement général sur la protection des données (RGPD).',
    sections: [
      ['Responsable du traitement',
        'Le responsable du traitement de vos données personnelles est l’entreprise qui exploite le service et vous a envoyé votre invitation. Votre administrateur est votre premier interlocuteur ; vous pouvez aussi écrire à l’exploitant depuis Réglages › Assistance.'],
      ['Version de test',
        'Le service est en phase de test : ses fonctions peuvent changer, être interrompues ou s’arrêter sans préavis. Gardez vos propres copies de ce qui compte ; ne faites pas du service le seul endroit où votre travail est conservé.'],
      ['Données traitées',
        '• le nom de votre compte, ainsi que les identifiants et les noms des ordinateurs que vous connectez ;\n'
        + '• les heures de connexion et l’adresse réseau d’où vous vous connectez ;\n'
        + '• la connexion à Claude, conservée dans votre propre conteneur sur le serveur et exclue des sauvegardes du serveur ;\n'
        + '• vos conversations et les fichiers de votre conteneur ;\n'
        + '• ce que l’assistant lit sur cet ordinateur pour accomplir une tâche que vous lui avez confiée ;\n'
        + '• les chiffres d’utilisation (requêtes, jetons, coût) ;\n'
        + '• les messages bloqués par les règles d’utilisation, avec leur motif.'],
      ['Finalités et base légale',
        'Vos données sont traitées pour fournir le service, le faire fonctionner, le sécuriser et prévenir les abus. Les bases légales sont l’exécution du contrat (article 6.1 b du RGPD) et l’intérêt légitime de l’exploitant à sécuriser le service (article 6.1 f).'],
      ['Ce que l’exploitant peut voir',
        'Les administrateurs disposent d’un accès technique aux serveurs et peuvent donc voir les données qui y sont stockées lorsque la maintenance ou la sécurité l’exige. Ils peuvent suspendre ou fermer un compte, par exemple en cas de manquement aux règles d’utilisation.'],
      ['Destinataires et transferts',
        'Le service est hébergé par OVHcloud en France. Vos conversations sont transmises à Anthropic sous votre propre compte Claude pour obtenir les réponses ; Anthropic peut les traiter hors de l’Union européenne, selon ses propres conditions. Vos données ne sont jamais vendues ni utilisées à des fins publicitaires.'],
      ['Durée de conservation',
        '• une conversation inutilisée depuis une heure (réglage par défaut) est déplacée sur cet ordinateur, puis effacée du serveur dès que l’ordinateur confirme l’avoir reçue en entier ; vous pouvez désactiver ce déplacement dans les réglages ;\n'
        + '• les fichiers de votre conteneur sont conservés jusqu’à ce que vous les supprimiez ;\n'
        + '• les sauvegardes du serveur sont remplacées sous trois jours ;\n'
        + '• les relevés d’utilisation et ceux des messages bloqués par les règles d’utilisation sont conservés comme preuves aussi longtemps que nécessaire.'],
      ['Vos droits',
        'Vous disposez d’un droit d’accès, de rectification, d’effacement, de limitation, d’opposition et de portabilité. Pour les exercer, contactez l’exploitant par l’intermédiaire de votre administrateur. Vous pouvez aussi introduire une réclamation auprès de la CNIL (www.cnil.fr) ou de l’autorité de protection des données de votre pays.'],
      ['Sur votre ordinateur',
        'Cet ordinateur conserve vos préférences, ainsi que les conversations déplacées ici, dans le dossier de données de l’application ; la clé d’appareil qui identifie cet ordinateur est rangée dans le trousseau du système. L’assistant n’agit sur cet ordinateur que pendant que QV Rozaz fonctionne, uniquement dans les dossiers de projet que vous choisissez et, selon vos réglages d’autorisations, vous demande votre accord avant d’exécuter une commande ou d’écrire un fichier.'],
    ],
    must: 'Si vous refusez, QV Rozaz se ferme et ne peut pas être utilisé.',
    accept: 'J’ai lu et j’accepte',
    decline: 'Refuser et quitter',
    close: 'Fermer',
    version: 'Version {v}',
  },
  zh: {
    title: '隐私与个人数据',
    lead: 'QV Rozaz 将这台电脑连接到贵公司的智能助手服务。使用前，请先了解你的数据如何被处理。本说明遵循欧盟《通用数据保护条例》（GDPR）。',
    sections: [
      ['数据控制者',
        '你的个人数据的控制者，是运营本服务并向你发出邀请的公司。管理员是你的首要联系人；你也可以在“设置 › 支持”中联系运营方。'],
      ['测试版本',
        '本服务处于测试阶段：功能可能随时变更、中断或停止，恕不另行通知。重要内容请自行保留副本，不要把本服务当作保存工作成果的唯一位置。'],
      ['处理哪些数据',
        '• 你的账号名称，以及你所连接的电脑的标识和名称；\n'
        + '• 连接时间，以及你连接时使用的网络地址；\n'
        + '• Claude 的登录凭据：保存在服务器上你自己的容器中，不纳入服务器备份；\n'
        + '• 你的对话，以及容器中的文件；\n'
        + '• 为完成你交给它的任务，助手在这台电脑上读取的内容；\n'
        + '• 用量数据（请求数、令牌数、费用）；\n'
        + '• 因违反使用规则而被拦截的消息及其原因。'],
      ['目的与法律依据',
        '处理你的数据，是为了提供本服务、保障其正常运行和安全，并防止滥用。法律依据是履行合同（GDPR 第 6 条第 1 款 b 项），以及运营方保障服务安全的正当利益（第 6 条第 1 款 f 项）。'],
      ['运营方能看到什么',
        '管理员拥有服务器的技术访问权限，因此在维护或安全需要时，可以看到服务器上存储的数据。管理员可以暂停或关闭账号，例如在违反使用规则时。'],
      ['接收方与跨境传输',
        '本服务由 OVHcloud 在法国托管。你的对话会以你自己的 Claude 账号发送给 Anthropic 以获得回答；Anthropic 可能依照其自身条款在欧盟以外处理这些数据。你的数据绝不出售，也绝不用于广告。'],
      ['保存期限',
        '• 闲置一小时的对话（默认设置）会移到这台电脑上，电脑确认已完整保存后即从服务器删除；你可以在设置中关闭这一功能；\n'
        + '• 容器中的文件会一直保留，直到你删除为止；\n'
        + '• 服务器备份在三天内被新的备份替换；\n'
        + '• 用量记录和违规消息记录作为证据，在必要的期限内保留。'],
      ['你的权利',
        '你享有访问、更正、删除、限制处理、反对处理和数据可携带的权利。如需行使这些权利，请通过管理员联系运营方。你也可以向法国国家信息与自由委员会（CNIL，www.cnil.fr）或你所在国家的数据保护机构投诉。'],
      ['在你的电脑上',
        '这台电脑在应用的数据文件夹中保存你的偏好设置和移到本机的对话；用来识别这台电脑的设备密钥保存在系统钥匙串中。助手只在 QV Rozaz 运行期间、只在你选择的项目文件夹内操作这台电脑，并按照你的权限设置，在运行命令或写入文件前征求你的同意。'],
    ],
    must: '如果拒绝，QV Rozaz 将会关闭，无法使用。',
    accept: '我已阅读并同意',
    decline: '拒绝并退出',
    close: '关闭',
    version: '版本 {v}',
  },
  en: {
    title: 'Privacy and personal data',
    lead: 'QV Rozaz connects this computer to your company’s assistant service. Before you use it, please read how your data is processed. This notice follows the EU General Data Protection Regulation (GDPR).',
    sections: [
      ['Data controller',
        'The controller of your personal data is the company that operates the service and sent you your invitation. Your administrator is your first point of contact; you can also write to the operator from Settings › Support.'],
      ['Test version',
        'The service is being tested: its features may change, be interrupted or stop without notice. Keep your own copies of anything that matters; do not make the service the only place where your work is kept.'],
      ['What is processed',
        '• your account’s name, and the identifiers and names of the computers you connect;\n'
        + '• connection times and the network address you connect from;\n'
        + '• the Claude sign-in, kept in your own container on the server and left out of the server’s backups;\n'
        + '• your conversations and the files in your container;\n'
        + '• what the assistant reads on this computer to carry out a task you gave it;\n'
        + '• usage figures (requests, tokens, cost);\n'
        + '• messages stopped by the rules of use, with the reason.'],
      ['Purposes and legal basis',
        'Your data is processed to provide the service, to keep it working and secure, and to prevent abuse. The legal bases are the performance of the contract (GDPR article 6.1 b) and the operator’s legitimate interest in securing the service (article 6.1 f).'],
      ['What the operator can see',
        'Administrators have technical access to the servers, and can therefore see the data stored there when maintenance or security requires it. They can suspend or close an account, for instance when the rules of use are broken.'],
      ['Recipients and transfers',
        'The service is hosted by OVHcloud in France. Your conversations are sent to Anthropic under your own Claude account to be answered; Anthropic may process them outside the European Union, under its own terms. Your data is never sold and never used for advertising.'],
      ['Retention',
        '• a conversation unused for an hour (the default) moves to this computer and is erased from the server once the computer confirms it holds all of it; you can turn this off in the settings;\n'
        + '• files in your container are kept until you delete them;\n'
        + '• the server’s backups are replaced within three days;\n'
        + '• usage records and records of messages stopped by the rules of use are kept as evidence for as long as they may be needed.'],
      ['Your rights',
        'You have the rights of access, correction, erasure, restriction, objection and portability. To use them, contact the operator through your administrator. You may also complain to the CNIL (www.cnil.fr) or to the data protection authority of your country.'],
      ['On your computer',
        'This computer keeps your preferences, and the conversations moved here, in the application’s data folder; the device key that identifies this computer lives in the system keychain. The assistant acts on this computer only while QV Rozaz runs, only inside the project folders you choose, and, as your permission settings say, asks you before it runs a command or writes a file.'],
    ],
    must: 'If you decline, QV Rozaz closes and cannot be used.',
    accept: 'I have read and accept',
    decline: 'Decline and quit',
    close: 'Close',
    version: 'Version {v}',
  },
};

const PRIVACY_LANGS = [['fr', 'Français'], ['zh', '中文'], ['en', 'English']];

function privacyAccepted() {
  try {
    return window.localStorage.getItem('qavo-privacy') === PRIVACY_VERSION;
  } catch (error) {
    return false;
  }
}

function privacyNode(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Shows the notice. With `onAccept` it must be accepted (or declined, which ends the program);
// without it, it is shown again for reading and stores nothing.
function showPrivacy(lang, onAccept) {
  for (const old of document.querySelectorAll('.privback')) old.remove();
  const required = typeof onAccept === 'function';
  const back = privacyNode('div', 'privback');
  const box = privacyNode('div', 'priv');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const content = privacyNode('div', 'privscroll');
  box.appendChild(content);
  back.appendChild(box);

  const draw = (shown) => {
    const texts = PRIVACY[shown];
    content.textContent = '';
    box.setAttribute('lang', shown === 'zh' ? 'zh-CN' : shown);
    const langs = privacyNode('div', 'privlangs');
    for (const [code, name] of PRIVACY_LANGS) {
      const button = privacyNode('button', code === shown ? 'on' : '', name);
      button.type = 'button';
      button.addEventListener('click', () => draw(code));
      langs.appendChild(button);
    }
    const body = privacyNode('div', 'privbody');
    for (const [heading, text] of texts.sections) {
      body.append(privacyNode('h3', '', heading), privacyNode('p', '', text));
    }
    content.append(langs, privacyNode('h2', 'privtitle', texts.title), privacyNode('p', 'privlead', texts.lead), body,
      privacyNode('div', 'privver', texts.version.split('{v}').join(PRIVACY_VERSION)));
    if (required) content.appendChild(privacyNode('div', 'privmust', texts.must));
    const row = privacyNode('div', 'privrow');
    if (required) {
      const no = privacyNode('button', 'privno', texts.decline);
      no.type = 'button';
      no.addEventListener('click', decline);
      row.appendChild(no);
    }
    const yes = privacyNode('button', 'privyes', required ? texts.accept : texts.close);
    yes.type = 'button';
    yes.addEventListener('click', accept);
    row.appendChild(yes);
    content.appendChild(row);
    yes.focus();
  };

  const accept = () => {
    if (required) {
      try {
        window.localStorage.setItem('qavo-privacy', PRIVACY_VERSION);
        window.localStorage.setItem('qavo-privacy-at', new Date().toISOString());
      } catch (error) {
        // Not kept: the notice shows again at the next start.
      }
    }
    back.remove();
    if (required) onAccept();
  };

  // When the shell cannot be reached, closing the window is the way out left.
  const decline = () => {
    invoke('quit_app').catch(() => window.close());
  };

  draw(Object.prototype.hasOwnProperty.call(PRIVACY, lang) ? lang : 'fr');
  document.body.appendChild(back);
  back.querySelector('.privyes').focus();
}

// Runs `start` at once when the current notice was accepted, else once it is.
function privacyGate(lang, start) {
  if (privacyAccepted()) start();
  else showPrivacy(lang, start);
}
