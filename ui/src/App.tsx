import { useEffect, useState } from 'react';
import { errorText, invoke, listen, TEST_EVENT } from './ipc/host';

export function App() {
  const [language, setLanguage] = useState('');
  const [lastTestEvent, setLastTestEvent] = useState('');

  useEffect(() => {
    let current = true;
    invoke<string>('get_system_language').then(
      (answer) => current && setLanguage(answer),
      (error: unknown) => current && setLanguage(errorText(error)),
    );
    const stop = listen(TEST_EVENT, (payload) => setLastTestEvent(JSON.stringify(payload)));
    return () => {
      current = false;
      stop();
    };
  }, []);

  return (
    <main>
      <h1>Ambervault</h1>
      <p>
        System language: <span id="system-language">{language}</span>
      </p>
      <p>
        Last test event: <span id="test-event">{lastTestEvent}</span>
      </p>
    </main>
  );
}
