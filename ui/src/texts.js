// Every text the page shows, addressed as "group.entry". Nothing else on the
// page carries words of its own except the title, the brand's name and its
// wordmark.

export const catalogue = {
  app: {
    name: 'Ondrel',
    slogan: 'Mesmo longe, sempre ondrel.',
  },
  tabs: {
    label: 'O que você quer fazer?',
    receive: 'Receber ajuda',
    access: 'Acessar outro computador',
  },
  common: {
    cancel: 'Cancelar',
    tryAgain: 'Tentar de novo',
    unknownError: 'Algo deu errado. Tente de novo.',
  },
  receive: {
    lead: 'Passe o ID e a senha para quem vai te ajudar.',
    idLabel: 'Seu ID',
    idAria: 'Seu ID: {id}',
    idUnknownAria: 'Seu ID ainda não chegou.',
    passwordLabel: 'Senha',
    passwordAria: 'Senha: {senha}',
    passwordHiddenAria: 'Senha oculta',
    showPassword: 'Mostrar senha',
    hidePassword: 'Ocultar senha',
    newPassword: 'Gerar nova senha',
    newPasswordDone: 'Senha nova gerada.',
    copy: 'Copiar ID e senha',
    copied: 'Copiado! Agora cole no WhatsApp.',
    copyFailed: 'Não deu para copiar. Tente de novo.',
    copyNeedsId: 'Espere o Ondrel se conectar para copiar o ID.',
    thisComputer: 'Este computador: {nome}',
  },
  status: {
    connecting: 'Conectando ao servidor\u2026',
    online: 'Pronto. Só entra quem tiver seu ID e senha.',
    offline: 'Sem conexão com o servidor. Verifique sua internet.',
    failed: 'Não deu para iniciar o Ondrel neste computador.',
    outdated: 'Este Ondrel está desatualizado. Instale a versão mais nova.',
    unauthorized: 'O servidor não reconheceu este computador. Tente de novo.',
    inSession: '{nome} está acessando este computador',
  },
  access: {
    lead: 'Digite o ID que o cliente passou.',
    idLabel: 'ID do outro computador',
    idPlaceholder: '000 000 000',
    connect: 'Conectar',
    calling: 'Chamando\u2026',
    callingDetail: 'ID {id}',
    ringing: 'O computador recebeu o pedido',
    ringingDetail: '{nome} (ID {id})',
    ringingHint:
      'Peça para o cliente clicar em \u201cPermitir acesso\u201d. A imagem da tela chega na próxima versão do Ondrel.',
    recent: 'Recentes',
    recentEmpty: 'Os computadores que você acessar aparecem aqui.',
    recentConnect: 'Conectar a {nome}, ID {id}',
    recentRemove: 'Remover {nome} dos recentes',
    unnamedComputer: 'Computador',
    youAppearAs: 'O cliente vê você como {nome}.',
    changeName: 'Alterar',
    idIncomplete: 'O ID tem 9 números. Confira com o cliente.',
    idStartsWithZero: 'O ID não começa com zero. Confira com o cliente.',
  },
  name: {
    title: 'Seu nome para o cliente',
    hint: 'Aparece no pedido de acesso que o cliente vê. Use o nome que ele conhece.',
    placeholder: 'Ex.: Olavim, da Brannox',
    save: 'Salvar',
    invalid: 'Digite seu nome, com até 40 letras.',
  },
  serverError: {
    bad_request: 'Não deu para fazer o pedido. Atualize o Ondrel e tente de novo.',
    unsupported_protocol: 'Este Ondrel está desatualizado. Instale a versão mais nova.',
    unauthorized: 'O servidor não reconheceu este computador. Tente de novo.',
    target_offline: 'Esse computador está desligado ou sem internet.',
    target_busy: 'Esse computador já está em outro atendimento. Tente daqui a pouco.',
    self_connect: 'Esse é o ID deste computador. Digite o ID do outro computador.',
    session_not_found: 'Esse pedido já foi encerrado.',
    rate_limited: 'Muitas tentativas. Aguarde alguns minutos.',
    internal: 'O servidor teve um problema. Tente de novo em instantes.',
  },
  hangup: {
    ended: 'O cliente encerrou o acesso.',
    declined: 'O cliente recusou o acesso.',
    auth_failed: 'Senha errada muitas vezes. Aguarde alguns minutos.',
    peer_gone: 'O outro computador desconectou.',
    timeout: 'O cliente não respondeu a tempo. Tente de novo.',
    error: 'O acesso foi encerrado por um erro. Tente de novo.',
    disconnected: 'A conexão com o servidor caiu. Tente de novo.',
  },
  commandError: {
    invalid_id: 'O ID tem 9 números. Confira com o cliente.',
    self_connect: 'Esse é o ID deste computador. Digite o ID do outro computador.',
    no_viewer_name: 'Antes de conectar, diga seu nome para o cliente.',
    invalid_name: 'Digite seu nome, com até 40 letras.',
    not_connected: 'Sem conexão com o servidor. Verifique sua internet e tente de novo.',
    busy: 'Termine o pedido atual antes de começar outro.',
    no_device_id: 'Espere o Ondrel se conectar para copiar o ID.',
    session_not_found: 'Esse pedido já foi encerrado.',
    clipboard: 'Não deu para copiar. Tente de novo.',
  },
  request: {
    title: '{nome} quer acessar este computador',
    unknownName: 'Alguém',
    from: 'ID {id}',
    willDo: 'Essa pessoa vai poder:',
    permView: 'Ver a sua tela',
    permControl: 'Usar o mouse e o teclado',
    permClipboard: 'Copiar e colar texto',
    warning:
      'Só permita se você conhece quem está pedindo. Suporte de verdade nunca pede senha de banco nem código do Pix.',
    decline: 'Recusar',
    allow: 'Permitir acesso',
    canEnd: 'Você pode encerrar o acesso a qualquer momento.',
    countdown: 'Sem resposta, o pedido é recusado em {n} s.',
  },
  session: {
    title: '{nome} está acessando este computador',
    elapsed: 'Há {tempo}',
    videoSoon: 'O técnico ainda não vê a sua tela: a imagem chega na próxima versão do Ondrel.',
    end: 'Encerrar acesso',
  },
  ended: {
    title: 'Acesso encerrado',
    byPeer: '{nome} encerrou o acesso.',
    peerGone: '{nome} desconectou.',
    disconnected: 'A conexão com o servidor caiu.',
    newPassword: 'Por segurança, a senha foi trocada.',
    cancelled: '{nome} cancelou o pedido.',
    expired: 'O pedido de {nome} ficou sem resposta e foi recusado.',
  },
};

// The catalogue text of a key, or undefined when the key leads to no text.
export function lookupText(key) {
  const dot = key.indexOf('.');
  if (dot < 0) return undefined;
  const group = catalogue[key.slice(0, dot)];
  if (!group || !Object.hasOwn(catalogue, key.slice(0, dot))) return undefined;
  const entry = key.slice(dot + 1);
  return Object.hasOwn(group, entry) && typeof group[entry] === 'string' ? group[entry] : undefined;
}

// The text of a key the page's own code names; a wrong key is a programming
// error and must not turn into an empty line on screen.
export function text(key) {
  const t = lookupText(key);
  if (t === undefined) throw new Error(`texto desconhecido: ${key}`);
  return t;
}

// Replaces each {word} that names one of the values; other placeholders stay.
export function fillTemplate(template, values) {
  return template.replace(/\{([\p{L}\p{N}_]+)\}/gu, (whole, word) =>
    Object.hasOwn(values, word) ? String(values[word]) : whole,
  );
}

export function fill(key, values) {
  return fillTemplate(text(key), values);
}

// A name from outside, or "Alguém" when nothing is left of it.
export function nameOrSomeone(name) {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  return trimmed === '' ? text('request.unknownName') : trimmed;
}
